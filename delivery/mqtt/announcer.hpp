// What Home Assistant and the broker keep of each device: the kept devices
// (their records retained, at most devices_max, retired after 30 days of
// silence), their configs announced on each connection and again after Home
// Assistant's birth, the first release's per-field configs taken over, and
// the devices file across restarts. It says its own events under -d and keeps
// its own deadlines; the connection publishes for it.
#pragma once
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "common/clock.hpp"
#include "common/fields_file.hpp"
#include "common/mqtt_message.hpp"
#include "common/prefix.hpp"
#include "delivery/mqtt/devices.hpp"
#include "delivery/mqtt/heard.hpp"
#include "delivery/mqtt/old_configs.hpp"
#include "delivery/mqtt/receiver_device.hpp"

namespace ql {

// What the announcer asks of the connection.
class Publisher {
public:
    virtual ~Publisher() = default;
    // Retained, QoS 1; false when the connection is lost by it.
    virtual bool publish_retained(const char* topic, const char* payload, std::size_t len) = 0;
    // The socket has not yet taken all that went before.
    virtual bool behind() const = 0;
    virtual bool lost() const = 0;
};

class Announcer {
public:
    static constexpr std::int64_t silent_look_ms = 3600 * 1000;
    static constexpr std::int64_t refused_line_ms = 60 * 1000;
    // Home Assistant's births coalesce: one while a round of announcements is
    // under way, or sooner than this after the last round began, leads to one
    // more round at most, this long after the last began.
    static constexpr std::int64_t birth_gap_ms = 10 * 1000;
    using WallClock = std::time_t (*)();

    Announcer(MonotonicClock clock, WallClock wall_clock);

    // Takes the devices kept under the prefix; discovery: configs for Home
    // Assistant, the receiver's own first, whose devices' sensors are
    // available while the receiver's status topic and the device's own
    // availability both say "online". The receiver's facts stay the caller's.
    void open(const char* prefix, bool discovery, const ReceiverFacts& receiver);
    unsigned kept() const { return devices_->count(); }
    bool discovery() const { return discovery_; }

    // What the fields file says (null: no file). Devices whose description
    // changes are announced again at once; how many.
    unsigned describe(std::unique_ptr<const FieldsFile> fields);

    // A new connection, or Home Assistant's birth: every kept device is
    // announced again (a new connection also forgets the old configs heard;
    // births coalesce, see birth_gap_ms).
    void connected();
    void birth();
    // A first-release config the broker holds (payload_len 0: cleared).
    void old_config(const OldConfig& config, const char* payload, std::size_t payload_len);
    // Announcements left on this connection.
    bool announcing() const;

    // Before a record goes: its device's config if it is due; whether the
    // record is retained (its device is kept).
    bool before_record(const MqttMessage& message, std::int64_t now, Publisher& to);
    // Devices silent too long cleared or said unavailable, then
    // announcements as long as the socket takes them (briefly: reception
    // waits meanwhile).
    void announce(std::int64_t now, Publisher& to);

    // When its own work is due (-1: never), and that work: the devices file
    // written, silent devices looked for, refusals said, a birth's round
    // begun; ready: connected, so that a device past its timeout can be said
    // unavailable.
    std::int64_t due(bool ready) const;
    void work(std::int64_t now);
    // At the stop: the devices file written if it changed.
    void finish();

private:
    void announce(Device& device, Publisher& to);
    const DeviceMeaning* meaning_of(Device& device);
    void begin_round(std::int64_t now);
    void retire_silent(Publisher& to);
    std::int64_t timeout_s(Device& device);
    // Its availability said, if it changed; the next look for silence kept in time.
    void say_availability(Device& device, std::int64_t now, std::time_t wall, Publisher& to);
    void look_for_silence(std::int64_t now, Publisher& to);
    void say_refused(std::int64_t now);
    void keep_devices(std::int64_t now, bool at_stop);

    MonotonicClock clock_;
    WallClock wall_clock_;
    bool discovery_ = false;
    std::unique_ptr<DeviceTable> devices_;
    std::unique_ptr<OldConfigs> old_;
    std::unique_ptr<const FieldsFile> fields_;
    std::string name_;  // a device's name as the fields file's patterns read it
    unsigned announce_next_ = 0;  // devices before it are announced on this connection
    std::int64_t round_began_ = -birth_gap_ms;
    bool birth_owed_ = false;  // a birth came too soon: one more round then

    char devices_path_[hidden_path_max + 1] = {};
    char devices_temp_[hidden_path_max + 1] = {};
    const char* devices_base_ = "";
    std::int64_t save_at_ = 0;       // the list changed: written from then on
    std::int64_t seen_save_at_ = 0;  // only when devices last sent changed: hourly
    bool save_failing_ = false;
    std::int64_t silent_at_ = 0;     // the next look for silent devices
    std::int64_t unavailable_at_ = -1;  // the next device past its timeout (-1: none)
    ReceiverFacts receiver_{"", "", "", ""};
    bool receiver_owed_ = false;  // its config, at the start of a round
    std::uint64_t refused_said_ = 0;
    std::int64_t refused_said_at_ = -refused_line_ms;

    char topic_[topic_max + 1] = {};
    std::string config_topic_, config_, file_;
};

}  // namespace ql
