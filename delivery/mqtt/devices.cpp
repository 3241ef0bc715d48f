/*
 * Keeps at most devices_max devices in a fixed array, found through an open-addressing index of
 * twice that many slots keyed by a hash of the device topic, beside a set-associative table of
 * candidates that remembers topics heard only once. plan() is called for each record: the first
 * record of an unknown topic makes a candidate, the second promotes it through add(), and from
 * then on records are retained and the device announced whenever its fields or text set grow or it
 * is not yet announced on this connection. remove() moves the last device into the freed slot and
 * rebuilds the index. write() and read() turn the table into a versioned text file and back, and
 * changed_ and seen_changed_ tell the caller when a save is due.
 */
#include "delivery/mqtt/devices.hpp"

#include <cstring>

#include "common/text.hpp"

namespace ql {

namespace {

// The same hash serves the index and the candidates; candidates_ starts zero-filled, so keeping
// real hashes nonzero means candidate() never mistakes an unused entry for a topic.
std::uint64_t hash_of(const char* bytes, std::size_t len) {
    // With this basis, names that differ in their last digits spread evenly
    // over the candidates' sets.
    std::uint64_t h = fnv1a(bytes, len, 1469598103934665603ull);
    return h == 0 ? 1 : h;  // 0 marks a free candidate
}

// Caps a record's field count, e.g. a record with more fields than discovery_fields_max counts as
// exactly that many sensors.
unsigned clamp_fields(unsigned fields) { return fields < discovery_fields_max ? fields : discovery_fields_max; }

// Both headers have the same length (checked in read); only version 2 is written, and version 1
// lines lack the pace column.
constexpr char file_start[] = "qlfwd mqtt devices 2\n";
constexpr char first_file_start[] = "qlfwd mqtt devices 1\n";

}  // namespace

// index_ has no initializer, so it must be filled with -1 before find() or add() probe it.
DeviceTable::DeviceTable() { reindex(); }

void DeviceTable::reindex() {
    // Clears every slot, then reinserts each device by linear probing; with index_size twice
    // devices_max at least half the slots stay empty, so every probe loop ends.
    for (auto& slot : index_) slot = -1;
    for (unsigned i = 0; i < count_; ++i) {
        // index_size is a power of two, so the mask takes the hash modulo it, e.g. hash & 2047.
        unsigned at = static_cast<unsigned>(hash_of(devices_[i].topic, devices_[i].topic_len)) & (index_size - 1);
        while (index_[at] >= 0) at = (at + 1) & (index_size - 1);
        index_[at] = static_cast<std::int16_t>(i);
    }
}

// Walks the probe chain from the hash's slot up to the first empty one, comparing length and bytes
// because several topics can share a chain; null when none matches. Entries are never cleared one
// by one (remove rebuilds all), so no chain is cut short.
Device* DeviceTable::find(const char* topic, std::size_t len) {
    unsigned at = static_cast<unsigned>(hash_of(topic, len)) & (index_size - 1);
    for (; index_[at] >= 0; at = (at + 1) & (index_size - 1)) {
        Device& d = devices_[index_[at]];
        if (d.topic_len == len && std::memcmp(d.topic, topic, len) == 0) return &d;
    }
    return nullptr;
}

// Fails, with null, when the table is full or the topic or name is too long; the caller must
// already know the topic is absent, since add() does not look for a duplicate.
Device* DeviceTable::add(const char* topic, std::size_t topic_len, const char* json, std::size_t json_len) {
    if (count_ == devices_max || topic_len > device_topic_max || json_len > device_json_max) return nullptr;
    Device& d = devices_[count_];
    // Zeroes the slot so flags and times left by a device that remove() moved out do not carry
    // over.
    d = Device{};
    std::memcpy(d.topic, topic, topic_len);
    d.topic_len = static_cast<unsigned char>(topic_len);
    std::memcpy(d.json, json, json_len);
    d.json_len = static_cast<unsigned char>(json_len);
    unsigned at = static_cast<unsigned>(hash_of(topic, topic_len)) & (index_size - 1);
    while (index_[at] >= 0) at = (at + 1) & (index_size - 1);
    index_[at] = static_cast<std::int16_t>(count_++);
    // A new device is something a restart must know.
    changed_ = true;
    return &d;
}

// Looks in one set of ways entries; without a match, make=true overwrites the entry with the
// smallest age, ages being handed out from clock_ on each creation.
DeviceTable::Candidate* DeviceTable::candidate(std::uint64_t hash, bool make) {
    // Example: a hash of 1000 picks set 1000 % 512 = 488, entries 3904 to 3911.
    Candidate* set = candidates_ + (hash % sets) * ways;
    Candidate* oldest = set;
    for (unsigned i = 0; i < ways; ++i) {
        if (set[i].hash == hash) return &set[i];
        if (set[i].age < oldest->age) oldest = &set[i];
    }
    if (!make) return nullptr;
    // The one heard of longest ago makes room: a flood of labels only pushes out its own.
    *oldest = Candidate{hash, ++clock_, 0, {}, false};
    return oldest;
}

RecordPlan DeviceTable::plan(const MqttMessage& m, std::time_t now) {
    RecordPlan plan;
    // Records an earlier release queued under a name others may share are kept nowhere.
    if (!m.own_topic) return plan;
    // A record without an arrival time (0 or less) is dated by the wall clock.
    std::time_t when = m.arrived > 0 ? m.arrived : now;
    unsigned fields = clamp_fields(m.fields);
    Device* d = find(m.device_topic, m.device_topic_len);
    if (d == nullptr) {
        std::uint64_t hash = hash_of(m.device_topic, m.device_topic_len);
        Candidate* c = candidate(hash, false);
        if (c == nullptr) {
            // First hearing: only its fields and text set are remembered, for the device it may
            // become.
            c = candidate(hash, true);
            c->fields = fields;
            c->texts = m.texts;
            return plan;
        }
        // A topic refused once gets an empty plan without being counted again.
        if (c->refused) return plan;
        // Refusal is marked on the candidate, so refused_ and plan.refused come once per topic
        // while its candidate lasts.
        if (count_ == devices_max) {
            c->refused = true;
            ++refused_;
            plan.refused = true;
            return plan;
        }
        // add() can still fail for a topic or name too long; then nothing is kept and the
        // candidate stays.
        d = add(m.device_topic, m.device_topic_len, m.device_json, m.device_json_len);
        if (d == nullptr) return plan;
        // The device starts from the first record's fields and texts; the current record's are
        // merged below, and with announced false it is announced now.
        d->fields = c->fields;
        d->texts = c->texts;
        d->seen = true;
        *c = Candidate{};
    }
    plan.retain = true;
    plan.kept = d;
    // A record dated no later than the last one moves neither last_seen nor the pace.
    if (d->last_seen < when) {
        // A pause now and then moves the pace an eighth of the way.
        if (d->last_seen > 0) {
            std::time_t gap = when - d->last_seen;
            // Example: a pace of 10 and a gap of 90 give (70 + 90) / 8 = 20; with no pace yet the
            // gap itself is taken.
            std::uint64_t pace = d->pace_s == 0 ? static_cast<std::uint64_t>(gap) : (7ull * d->pace_s + static_cast<std::uint64_t>(gap)) / 8;
            // Clamped to 32 bits, as the file refuses a larger pace.
            d->pace_s = static_cast<std::uint32_t>(pace < 0xffffffffu ? pace : 0xffffffffu);
        }
        d->last_seen = when;
        seen_changed_ = true;
    }
    // Any record, even an older one, takes a device off the retiring list.
    d->retiring = false;
    bool change = false;
    if (!d->seen) {
        // Its first record since the start: what it was announced as before
        // counts no more.
        d->seen = true;
        if (!(d->texts == m.texts)) {
            d->texts = m.texts;
            change = true;
        }
    } else if (d->texts.adds(m.texts)) {
        // Text where a number was: it stays text until the next start.
        d->texts |= m.texts;
        change = true;
    }
    // Fields only grow while the program runs.
    if (fields > d->fields) {
        d->fields = fields;
        change = true;
    }
    // Compares the unclamped count; more_said is not in the file, so this is said once per device
    // per run.
    if (m.fields > discovery_fields_max && !d->more_said) {
        d->more_said = true;
        plan.more_fields = d;
    }
    if (change) changed_ = true;
    // announced is set either way, so an unchanged device is announced once per connection.
    if (change || !d->announced) plan.announce = d;
    d->announced = true;
    return plan;
}

// Example: a pace of 300 s gives 1200 s; 100 s gives 400, raised to 600; 30000 s gives 120000,
// lowered to 90000.
std::int64_t silence_timeout_s(std::uint32_t pace_s) {
    constexpr std::int64_t least = 10 * 60, most = 25 * 3600;
    if (pace_s == 0) return most;
    std::int64_t t = 4 * static_cast<std::int64_t>(pace_s);
    return t < least ? least : t > most ? most : t;
}

void DeviceTable::forget_announcements() {
    for (unsigned i = 0; i < count_; ++i) {
        devices_[i].announced = false;
        devices_[i].availability = Availability::unsaid;
    }
}

unsigned DeviceTable::mark_silent(std::time_t now) {
    unsigned n = 0;
    for (unsigned i = 0; i < count_; ++i) {
        Device& d = devices_[i];
        // retiring stays set until plan() sees a record, so the count includes devices marked in
        // earlier calls.
        if (!d.retiring && now - d.last_seen >= retire_after_s) d.retiring = true;
        if (d.retiring) ++n;
    }
    return n;
}

void DeviceTable::remove(Device* d) {
    // A pointer outside the used part of the array gives an index of count_ or more and is
    // ignored.
    unsigned i = static_cast<unsigned>(d - devices_);
    if (i >= count_) return;
    // Order is not kept: the last device moves into the freed slot, so a Device* held for it must
    // be looked up again.
    devices_[i] = devices_[--count_];
    reindex();
    changed_ = true;
}

void DeviceTable::write(std::string& out) const {
    out.assign(file_start);
    for (unsigned i = 0; i < count_; ++i) {
        const Device& d = devices_[i];
        out.append(d.topic, d.topic_len);
        out.push_back(' ');
        // Room for the largest value of each number and the 32 hex digits, each followed by a
        // blank.
        char numbers[20 + 1 + 10 + 1 + 20 + 1 + 32 + 1];
        // A time before the epoch is written as 0, since the reader takes digits only.
        char* p = put_decimal(numbers, static_cast<unsigned long long>(d.last_seen < 0 ? 0 : d.last_seen));
        *p++ = ' ';
        p = put_decimal(p, d.pace_s);
        *p++ = ' ';
        p = put_decimal(p, d.fields);
        *p++ = ' ';
        p = d.texts.put_hex(p);
        *p++ = ' ';
        out.append(numbers, static_cast<std::size_t>(p - numbers));
        out.push_back('"');
        // The name is stored already escaped, so it goes out as it is, between quotes.
        out.append(d.json, d.json_len);
        out.append("\"\n");
    }
}

namespace {

// One device line as parsed; topic and json point into the file text and are valid only while it
// is.
struct Line {
    const char* topic;
    std::size_t topic_len;
    long long seen;
    long long pace;
    unsigned fields;
    FieldSet texts;
    const char* json;
    std::size_t json_len;
};

// Up to the next blank: digits only, at most max of them (18 at most: any
// such number fits).
bool take_digits(const char*& p, const char* stop, std::size_t max, long long& value) {
    value = 0;
    std::size_t n = 0;
    for (; p + n < stop && p[n] != ' '; ++n) {
        // Fails on a non-digit byte or a number longer than max, e.g. 3 for the field count.
        if (n == max || n == 18 || p[n] < '0' || p[n] > '9') return false;
        value = value * 10 + (p[n] - '0');
    }
    // The number must be followed by a blank inside the line; an empty number or one running to
    // the line end fails.
    if (n == 0 || p + n >= stop) return false;
    p += n + 1;
    return true;
}

// Fields in order: topic, last seen, pace (version 2 only), field count, 32 hex digits, then the
// quoted name running to the line end.
bool parse_line(const char* p, const char* stop, bool with_pace, Line& l) {
    std::size_t n = 0;
    while (p + n < stop && p[n] != ' ') {
        if (n == device_topic_max || !topic_byte(p[n])) return false;
        ++n;
    }
    if (n == 0 || p + n >= stop) return false;
    l.topic = p;
    l.topic_len = n;
    p += n + 1;
    long long fields = 0;
    if (!take_digits(p, stop, 18, l.seen)) return false;
    l.pace = 0;
    if (with_pace && (!take_digits(p, stop, 10, l.pace) || l.pace > 0xffffffffll)) return false;
    if (!take_digits(p, stop, 3, fields) || fields > discovery_fields_max) return false;
    l.fields = static_cast<unsigned>(fields);
    // Checks that byte 32 is still in the line and is the blank after the hex digits.
    if (stop - p <= 32 || p[32] != ' ' || !l.texts.take_hex(p)) return false;
    p += 33;
    // A JSON string, as its quotes close it.
    if (stop - p < 3 || *p != '"' || stop[-1] != '"') return false;
    l.json = p + 1;
    // Excludes both quotes: for "Qln001" the 8 bytes leave 6.
    l.json_len = static_cast<std::size_t>(stop - p) - 2;
    if (l.json_len > device_json_max) return false;
    // Rejects control bytes and bare quotes; a backslash takes the next byte with it, so an
    // escaped quote passes, but one escaping the closing quote fails.
    for (std::size_t i = 0; i < l.json_len; ++i) {
        unsigned char c = static_cast<unsigned char>(l.json[i]);
        if (c < 0x20 || c == '"') return false;
        if (c == '\\' && ++i == l.json_len) return false;
    }
    return true;
}

}  // namespace

bool DeviceTable::read(const char* text, std::size_t len, unsigned& bad_line) {
    bad_line = 1;
    constexpr std::size_t start_len = sizeof file_start - 1;
    static_assert(sizeof first_file_start == sizeof file_start);
    bool with_pace = len >= start_len && std::memcmp(text, file_start, start_len) == 0;
    // A wrong header returns before anything is cleared, so the table stays as it was.
    if (!with_pace && (len < start_len || std::memcmp(text, first_file_start, start_len) != 0)) return false;
    // Any later fault empties the table: the file is taken whole or not at all.
    count_ = 0;
    reindex();
    unsigned line_no = 1;
    for (std::size_t at = start_len; at < len;) {
        // The first device line is 2; e.g. a duplicate topic on the third device line reports 4.
        bad_line = ++line_no;
        // A last line without its newline fails, so a cut-short file is refused.
        const char* end = static_cast<const char*>(std::memchr(text + at, '\n', len - at));
        Line l{};
        Device* d = nullptr;
        // A repeated topic, or more than devices_max lines, fails the whole file.
        if (end != nullptr && parse_line(text + at, end, with_pace, l) && find(l.topic, l.topic_len) == nullptr)
            d = add(l.topic, l.topic_len, l.json, l.json_len);
        if (d == nullptr) {
            // Wrong anywhere: nothing of it is taken.
            count_ = 0;
            reindex();
            return false;
        }
        // seen and announced stay false, so each device announces again and its first record
        // resets its text set.
        d->last_seen = static_cast<std::time_t>(l.seen);
        d->pace_s = static_cast<std::uint32_t>(l.pace);
        d->fields = l.fields;
        d->texts = l.texts;
        at = static_cast<std::size_t>(end - text) + 1;
    }
    // The table now matches the file, so nothing needs saving.
    changed_ = seen_changed_ = false;
    return true;
}

}  // namespace ql
