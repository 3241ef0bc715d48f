#include "delivery/mqtt/announcer.hpp"

#include <cstdio>
#include <cstring>

#include "common/deadline.hpp"
#include "common/diag.hpp"
#include "common/text.hpp"
#include "delivery/mqtt/devices_file.hpp"
#include "delivery/mqtt/discovery.hpp"

namespace ql {

namespace {
constexpr std::int64_t save_delay_ms = 1000;   // changes a second apart go in one write
constexpr std::int64_t announce_slice_ms = 5;  // away from the socket at most this long for announcements
}  // namespace

Announcer::Announcer(MonotonicClock clock, WallClock wall_clock)
    : clock_(clock), wall_clock_(wall_clock), devices_(std::make_unique<DeviceTable>()) {}

void Announcer::open(const char* prefix, bool discovery, const ReceiverFacts& receiver) {
    discovery_ = discovery;
    receiver_ = receiver;
    if (discovery_) old_ = std::make_unique<OldConfigs>();
    config_topic_.reserve(128);
    config_.reserve(24 * 1024);
    hidden_path(devices_path_, prefix, "qlfwd-mqtt-devices", &devices_base_);
    hidden_path(devices_temp_, prefix, "qlfwd-mqtt-devices-new");
    unsigned bad_line = 0;
    if (load_devices(devices_path_, *devices_, bad_line) == DevicesLoaded::damaged)
        diag("Fehler: MQTT Geraeteliste %s unbrauchbar (Zeile %u), neu begonnen\n", devices_base_, bad_line);
    // Looked at now, and every hour: cleared from the broker once connected.
    devices_->mark_silent(wall_clock_());
    silent_at_ = clock_() + silent_look_ms;
}

void Announcer::connected() {
    begin_round(clock_());
    unavailable_at_ = -1;
    birth_owed_ = false;
    if (old_ != nullptr) old_->clear();
}

void Announcer::begin_round(std::int64_t now) {
    receiver_owed_ = true;
    devices_->forget_announcements();
    announce_next_ = 0;
    round_began_ = now;
}

// A client that repeats the birth would otherwise make every kept device be
// announced again each time: a few bytes in, megabytes out.
void Announcer::birth() {
    std::int64_t now = clock_();
    // A round that has not announced anything yet answers it already.
    if (announcing() && announce_next_ == 0) return;
    if (announcing() || now - round_began_ < birth_gap_ms) {
        birth_owed_ = true;
        return;
    }
    begin_round(now);
}

void Announcer::old_config(const OldConfig& config, const char* payload, std::size_t payload_len) {
    if (old_ == nullptr) return;
    bool migrating = payload_len == sizeof migrate_payload - 1 && std::memcmp(payload, migrate_payload, payload_len) == 0;
    if (!migrating) old_->note(config.device, config.device_len, config.field, payload_len > 0);
}

// The name as Home Assistant shows it: the JSON escapes undone.
static void json_unescaped(std::string& out, const char* json, std::size_t len) {
    out.clear();
    for (std::size_t i = 0; i < len; ++i) {
        if (json[i] != '\\' || i + 1 == len) {
            out.push_back(json[i]);
            continue;
        }
        char c = json[++i];
        if (c == 'u' && i + 4 < len) {
            int hi = hex_values[static_cast<unsigned char>(json[i + 3])], lo = hex_values[static_cast<unsigned char>(json[i + 4])];
            out.push_back(static_cast<char>((hi < 0 ? 0 : hi) << 4 | (lo < 0 ? 0 : lo)));
            i += 4;
        } else {
            out.push_back(c);
        }
    }
}

const DeviceMeaning* Announcer::meaning_of(Device& d) {
    if (!d.described) {
        d.meaning = nullptr;
        if (fields_ != nullptr) {
            json_unescaped(name_, d.json, d.json_len);
            d.meaning = fields_->find(name_);
        }
        d.described = true;
    }
    return d.meaning;
}

unsigned Announcer::describe(std::unique_ptr<const FieldsFile> fields) {
    unsigned changed = 0;
    // Each device's old section stays readable until the new file is in place.
    std::unique_ptr<const FieldsFile> old = std::move(fields_);
    fields_ = std::move(fields);
    for (unsigned i = 0; i < devices_->count(); ++i) {
        Device& d = devices_->at(i);
        const DeviceMeaning* before = d.described ? d.meaning : nullptr;
        d.described = false;
        if (same_meaning(before, meaning_of(d))) continue;
        ++changed;
        d.announced = false;
        if (announce_next_ > i) announce_next_ = i;
    }
    return changed;
}

bool Announcer::announcing() const { return discovery_ && announce_next_ < devices_->count(); }

// A device's config, taking over its first-release configs as Home Assistant
// documents it: each told to migrate, then the config, then each cleared.
void Announcer::announce(Device& d, Publisher& to) {
    if (!discovery_) return;
    FieldSet old = old_->take(d.topic, d.topic_len);
    for (unsigned f = 0; f < discovery_fields_max; ++f) {
        if (!old.has(f)) continue;
        old_config_topic(config_topic_, d.topic, d.topic_len, f);
        to.publish_retained(config_topic_.c_str(), migrate_payload, sizeof migrate_payload - 1);
    }
    device_config_topic(config_topic_, d.topic, d.topic_len);
    DeviceFacts facts{d.topic, d.topic_len, d.json, d.json_len, d.fields, d.texts, meaning_of(d)};
    facts.status_topic = receiver_.status_topic;
    facts.via_device = receiver_.id;
    // Every field hidden: nothing for Home Assistant to show, and an empty
    // config clears what it had.
    if (device_config(config_, facts))
        to.publish_retained(config_topic_.c_str(), config_.data(), config_.size());
    else
        to.publish_retained(config_topic_.c_str(), "", 0);
    for (unsigned f = 0; f < discovery_fields_max; ++f) {
        if (!old.has(f)) continue;
        old_config_topic(config_topic_, d.topic, d.topic_len, f);
        to.publish_retained(config_topic_.c_str(), "", 0);
    }
    d.announced = true;
    say_availability(d, clock_(), wall_clock_(), to);
}

std::int64_t Announcer::timeout_s(Device& d) {
    const DeviceMeaning* meaning = meaning_of(d);
    return meaning != nullptr && meaning->timeout_s > 0 ? meaning->timeout_s : silence_timeout_s(d.pace_s);
}

// Retained, so that Home Assistant, restarted, finds it: a dead device's
// retained record never shows as current.
void Announcer::say_availability(Device& d, std::int64_t now, std::time_t wall, Publisher& to) {
    std::int64_t left_s = static_cast<std::int64_t>(d.last_seen) + timeout_s(d) - static_cast<std::int64_t>(wall);
    Availability now_is = left_s > 0 ? Availability::online : Availability::offline;
    if (now_is == Availability::online) unavailable_at_ = earlier(unavailable_at_, now + left_s * 1000);
    if (d.availability == now_is) return;
    if (d.availability != Availability::unsaid)
        diag(now_is == Availability::online ? "> MQTT %.*s sendet wieder, verfuegbar\n"
                                            : "> MQTT %.*s still, nicht verfuegbar\n",
             static_cast<int>(d.json_len), d.json);
    d.availability = now_is;
    availability_topic(config_topic_, d.topic, d.topic_len);
    bool online = now_is == Availability::online;
    to.publish_retained(config_topic_.c_str(), online ? "online" : "offline", online ? 6 : 7);
}

// The devices said online whose timeout has passed; when the next one's will.
void Announcer::look_for_silence(std::int64_t now, Publisher& to) {
    unavailable_at_ = -1;
    std::time_t wall = wall_clock_();
    for (unsigned i = 0; i < devices_->count() && !to.lost(); ++i) {
        Device& d = devices_->at(i);
        if (d.availability == Availability::online) say_availability(d, now, wall, to);
    }
}

bool Announcer::before_record(const MqttMessage& m, std::int64_t now, Publisher& to) {
    RecordPlan plan = devices_->plan(m, m.arrived > 0 ? m.arrived : wall_clock_());
    if (plan.refused) say_refused(now);
    if (discovery_ && plan.more_fields != nullptr)
        diag("> MQTT %.*s hat %u Felder, Sensoren nur fuer f00 bis f99\n",
             static_cast<int>(plan.more_fields->json_len), plan.more_fields->json, m.fields);
    // Its config goes out before its record, on the same connection, and
    // then that it is available.
    if (plan.announce != nullptr) announce(*plan.announce, to);
    else if (discovery_ && plan.kept != nullptr) say_availability(*plan.kept, now, wall_clock_(), to);
    return plan.retain;
}

// Kept devices not yet announced on this connection, as fast as the socket
// takes them: the library never holds more than what the kernel refused.
void Announcer::announce(std::int64_t now, Publisher& to) {
    retire_silent(to);
    if (!discovery_) return;
    if (unavailable_at_ >= 0 && now >= unavailable_at_) look_for_silence(now, to);
    if (receiver_owed_ && !to.lost()) {
        receiver_owed_ = false;
        receiver_config_topic(config_topic_, receiver_.id);
        receiver_config(config_, receiver_);
        to.publish_retained(config_topic_.c_str(), config_.data(), config_.size());
    }
    while (announce_next_ < devices_->count() && !to.lost() && !to.behind()) {
        Device& d = devices_->at(announce_next_++);
        if (!d.announced && !d.retiring) announce(d, to);
        if (clock_() - now >= announce_slice_ms) break;
    }
}

// Silent for 30 days: its config and its retained record are cleared, and it
// is kept no more.
void Announcer::retire_silent(Publisher& to) {
    for (unsigned i = 0; i < devices_->count() && !to.lost();) {
        Device& d = devices_->at(i);
        if (!d.retiring) {
            ++i;
            continue;
        }
        if (discovery_) {
            device_config_topic(config_topic_, d.topic, d.topic_len);
            to.publish_retained(config_topic_.c_str(), "", 0);
            availability_topic(config_topic_, d.topic, d.topic_len);
            to.publish_retained(config_topic_.c_str(), "", 0);
        }
        std::snprintf(topic_, sizeof topic_, "%s%.*s", topic_root, static_cast<int>(d.topic_len), d.topic);
        to.publish_retained(topic_, "", 0);
        diag("> MQTT %.*s seit 30 Tagen still, Discovery entfernt\n", static_cast<int>(d.json_len), d.json);
        devices_->remove(&d);  // the last takes its place
        if (announce_next_ > i) announce_next_ = i;
    }
}

void Announcer::say_refused(std::int64_t now) {
    if (refused_said_ == devices_->refused() || now - refused_said_at_ < refused_line_ms) return;
    refused_said_ = devices_->refused();
    refused_said_at_ = now;
    diag("Fehler: MQTT %llu Geraete ueber der Grenze von %u, ohne Discovery\n",
         static_cast<unsigned long long>(refused_said_), devices_max);
}

std::int64_t Announcer::due(bool ready) const {
    std::int64_t due = silent_at_;
    // While the broker is away it waits: the next connection says every device's availability anew.
    if (ready) due = earlier(due, unavailable_at_);
    // Once the round under way is done (never a deadline meanwhile: while the
    // broker is away a round waits, and so would the loop, in vain).
    if (birth_owed_ && !announcing()) due = earlier(due, round_began_ + birth_gap_ms);
    if (devices_->changed()) due = earlier(due, save_at_);
    if (devices_->seen_changed()) due = earlier(due, seen_save_at_);
    if (refused_said_ < devices_->refused()) due = earlier(due, refused_said_at_ + refused_line_ms);
    return due;
}

void Announcer::work(std::int64_t now) {
    if (birth_owed_ && !announcing() && now - round_began_ >= birth_gap_ms) {
        birth_owed_ = false;
        begin_round(now);
    }
    if (now >= silent_at_) {
        devices_->mark_silent(wall_clock_());
        silent_at_ = now + silent_look_ms;
    }
    say_refused(now);
    keep_devices(now, false);
}

void Announcer::finish() { keep_devices(clock_(), true); }

// The list of kept devices on disk: soon after it changed, hourly for when
// they last sent, and at the stop.
void Announcer::keep_devices(std::int64_t now, bool at_stop) {
    bool due = devices_->changed() ? at_stop || now >= save_at_ : false;
    due = due || (devices_->seen_changed() && (at_stop || now >= seen_save_at_));
    if (!due) {
        if (!devices_->changed()) save_at_ = now + save_delay_ms;
        if (!devices_->seen_changed()) seen_save_at_ = now + silent_look_ms;
        return;
    }
    if (save_devices(devices_path_, devices_temp_, *devices_, file_)) {
        devices_->saved();
        save_failing_ = false;
        save_at_ = now + save_delay_ms;
        seen_save_at_ = now + silent_look_ms;
        return;
    }
    if (!save_failing_) diag("Fehler: file_write %s mit Fehler\n", devices_base_);
    save_failing_ = true;
    save_at_ = seen_save_at_ = now + save_delay_ms;
}

}  // namespace ql
