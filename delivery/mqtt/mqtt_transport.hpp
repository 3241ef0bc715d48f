// Records to an MQTT broker through libmosquitto, without a thread of its own:
// the connection's socket is waited on beside reception's, and every step
// (name lookup, connect, TLS, reads, writes) returns at once. Each record goes
// QoS 1 (retained for a kept device); the engine has at most 20 out at once,
// and one is delivered with its PUBACK. A lost connection returns every
// unacknowledged record; the next connection is a fresh client, so the
// library never resends copies of its own. Availability on
// qlfwd/status/<client id>, and per kept device on qlfwd/<device>/availability;
// with discovery, one config per kept device for Home Assistant, taking over
// the per-field configs of the first release.
#pragma once
#include <netdb.h>

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>

#include "common/broker_address.hpp"
#include "common/clock.hpp"
#include "common/prefix.hpp"
#include "common/status.hpp"
#include "delivery/mqtt/ack_pace.hpp"
#include "delivery/mqtt/announcer.hpp"
#include "delivery/mqtt/entry_memo.hpp"
#include "delivery/transport.hpp"

struct mosquitto;
struct mosquitto_message;

namespace ql {

class MqttTransport final : public Transport, private Publisher {
public:
    static constexpr unsigned window = 20;
    static constexpr std::int64_t connect_limit_ms = 10000;
    static constexpr int keepalive_s = 30;
    // The broker hands over what it holds before this, or it is gone on without.
    static constexpr std::int64_t sync_limit_ms = 5000;

    using WallClock = Announcer::WallClock;
    // Deadlines on clock, the devices' last records on wall_clock.
    MqttTransport(MonotonicClock clock, WallClock wall_clock);
    ~MqttTransport() override;

    // Takes the broker's address, the password and CA certificate from the
    // service manager's credentials directory, and the devices kept under
    // the prefix. False, said on standard error, when the mode cannot work
    // (a CA certificate that cannot be read).
    bool configure(const char* address, bool tls, bool discovery, const char* prefix);
    // What the fields file says (null: no file); how many devices are announced again for it.
    unsigned describe(std::unique_ptr<const FieldsFile> fields) { return announcer_.describe(std::move(fields)); }

    // A record as the queue keeps it, remembered so that its sending need
    // not decode it again; not_queued when the queue did not take it.
    const std::string& encode(const MqttMessage& message) { return memo_.encode(message); }
    void not_queued() { memo_.forget_last(); }

    unsigned room(unsigned out) const override;
    Sent send(const char* text, std::size_t len, std::int64_t now_ms, DeliverySink& sink,
              std::uint32_t& tag) override;
    void next(const TextsOut& texts, int& fd, bool& write, std::int64_t& due_ms) override;
    bool wants_attempt() const override { return state_ == State::idle; }
    void before_sending(std::int64_t now_ms, DeliverySink& sink) override;
    // A connect refused or unanswered costs the broker nothing, and one that
    // is back is found within 4 s; a refusal of the user keeps the 30 s pace.
    std::int64_t retry_most_ms() const override { return 4000; }
    void work(std::int64_t now_ms, bool may_try, short events, DeliverySink& sink) override;
    void finish(DeliverySink& sink) override;

    // From libmosquitto's callbacks.
    void on_connect(int rc);
    void on_publish(int mid);
    void on_disconnect(int rc);
    void on_message(const mosquitto_message* message);

private:
    // The connection: a name looked up, a connect under way, connected while
    // the broker hands over what it holds (with discovery), then ready for
    // records and announcements.
    enum class State { idle, resolving, connecting, syncing, ready };
    // A loss seen in a callback or a call, acted on (drop) when the call is done.
    enum class Loss { none, failed, refused };

    bool connected() const { return state_ == State::syncing || state_ == State::ready; }
    bool lost() const override { return loss_ != Loss::none; }
    bool publish_retained(const char* topic, const char* payload, std::size_t len) override;
    bool behind() const override;
    // Ready, with no announcement left: what comes back are acknowledgements,
    // and now and then the keepalive's answer, which may wait as they do.
    bool acks_only() const;

    void begin_attempt(std::int64_t now);
    void look_up(std::int64_t now);
    void connect(const char* host, std::int64_t now);
    void lose(const char* reason);
    void drop();
    bool publish(const char* topic, const char* payload, std::size_t len, bool retain, int* mid = nullptr);

    BrokerAddress broker_;
    bool tls_ = false;
    MonotonicClock clock_;
    char client_id_[80] = {};
    char status_topic_[100] = {};  // "qlfwd/status/<client id>"
    char counts_topic_[110] = {};  // "<status topic>/counts": the receiver's device's values
    char receiver_id_[80] = {};    // the client id as a node id
    char receiver_name_[80] = {};  // "qlfwd <host name>"
    // Its counts, retained, at connect and at most every 10 s while they change (with discovery).
    static constexpr std::int64_t counts_interval_ms = 10000;
    StatusSchedule counts_schedule_{counts_interval_ms};
    std::string counts_;
    char password_[256] = {};
    bool has_password_ = false;
    std::string ca_file_;

    State state_ = State::idle;
    mosquitto* mosq_ = nullptr;
    DeliverySink* sink_ = nullptr;  // while a call from the engine is under way
    gaicb request_{};
    addrinfo hints_{};
    std::int64_t look_at_ = 0;     // resolving: when to look again
    std::int64_t deadline_ = 0;    // connecting: when it is given up
    std::int64_t misc_at_ = 0;     // connected: keepalive's next look
    Loss loss_ = Loss::none;
    char reason_[160] = {};
    AckPace acks_;
    int offline_mid_ = -1;
    bool offline_acked_ = false;

    std::int64_t sync_until_ = 0;  // syncing: gone on without it from then
    char sync_topic_[120] = {};
    char sync_token_[32] = {};
    unsigned connections_ = 0;

    Announcer announcer_;
    char topic_[topic_max + 1] = {};
    EntryMemo memo_;
};

}  // namespace ql
