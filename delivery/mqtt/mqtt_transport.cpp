/*
 * Drives one MQTT broker connection through libmosquitto from the caller's own poll loop. work()
 * moves a small state machine from idle through a background name lookup and a non-blocking
 * connect, then a sync phase when discovery is on, and finally ready; next() tells the loop which
 * socket, direction and deadline to wait on. Failures seen in callbacks or calls are only recorded
 * by lose(); drop() acts on them once the call is done, destroying the client and handing
 * unacknowledged records back to the sink. Library callbacks reach the object through the userdata
 * given to mosquitto_new, and sink_ is set on each engine call so that callbacks can report
 * acknowledgements.
 */
#include "delivery/mqtt/mqtt_transport.hpp"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/clock.hpp"
#include "common/text.hpp"
#include "common/deadline.hpp"
#include "common/diag.hpp"
#include "delivery/mqtt/discovery.hpp"
#include "delivery/mqtt/heard.hpp"
#include "delivery/mqtt/mqtt_entry.hpp"

namespace ql {

namespace {

// While a lookup is under way, gai_error is asked again every 20 ms at look_at_.
constexpr std::int64_t look_interval_ms = 20;  // a name lookup under way
// mosquitto_loop_misc, which sends keepalive pings, runs at most once per this interval while a
// client exists.
constexpr std::int64_t misc_interval_ms = 1000;

// The userdata handed to each callback is the pointer passed to mosquitto_new in connect(), which
// is this transport.
MqttTransport* self(void* obj) { return static_cast<MqttTransport*>(obj); }
void connect_cb(mosquitto*, void* obj, int rc) { self(obj)->on_connect(rc); }
void publish_cb(mosquitto*, void* obj, int mid) { self(obj)->on_publish(mid); }
void disconnect_cb(mosquitto*, void* obj, int rc) { self(obj)->on_disconnect(rc); }
void message_cb(mosquitto*, void* obj, const mosquitto_message* m) { self(obj)->on_message(m); }

// The first line of a file, without its line end; false when there is none.
bool first_line(const char* path, char* out, std::size_t cap) {
    // The "e" mode opens the file close-on-exec, so spawned children do not inherit it.
    FILE* f = std::fopen(path, "re");
    if (f == nullptr) return false;
    // At most cap-1 bytes are read; a longer line is cut, and anything after the first line is
    // ignored.
    bool got = std::fgets(out, static_cast<int>(cap), f) != nullptr;
    std::fclose(f);
    if (!got) return false;
    // strcspn stops at the first CR or LF, or at the terminator if there is none, so "secret\r\n"
    // becomes "secret".
    out[std::strcspn(out, "\r\n")] = '\0';
    return true;
}

const char* error_text(int rc, int error) {
    // For MOSQ_ERR_ERRNO the library text is generic, so the saved errno names the real cause; an
    // errno of 0 falls back to the library text.
    return rc == MOSQ_ERR_ERRNO && error != 0 ? std::strerror(error) : mosquitto_strerror(rc);
}

}  // namespace

MqttTransport::MqttTransport(MonotonicClock clock, WallClock wall_clock)
    : clock_(clock), announcer_(clock, wall_clock) {}

MqttTransport::~MqttTransport() {
    if (mosq_ != nullptr) mosquitto_destroy(mosq_);
}

bool MqttTransport::configure(const char* address, bool tls, bool discovery, const char* prefix) {
    // The library is initialised here, before any client is created in connect().
    mosquitto_lib_init();
    (void)parse_broker_address(address, tls, broker_);
    tls_ = tls;
    // gethostname gets one byte less than the buffer, so the zeroed last byte always terminates
    // it.
    char host[64] = {};
    (void)::gethostname(host, sizeof host - 1);
    // For example, host "pi" gives the client id "qlfwd-pi".
    std::snprintf(client_id_, sizeof client_id_, "qlfwd-%s", host);
    // Each receiver's own: two on one broker never speak for each other.
    std::snprintf(status_topic_, sizeof status_topic_, "qlfwd/status/%s", client_id_);
    // This starts after the fixed prefix and replaces wildcards and the level separator, so the
    // host part stays one topic level: host "a/b" gives "qlfwd/status/qlfwd-a_b".
    for (char* c = status_topic_ + sizeof "qlfwd/status/" - 1; *c != '\0'; ++c)
        if (*c == '+' || *c == '#' || *c == '/') *c = '_';
    std::snprintf(counts_topic_, sizeof counts_topic_, "%s/counts", status_topic_);
    std::snprintf(receiver_id_, sizeof receiver_id_, "%s", client_id_);
    // Every byte that topic_byte rejects becomes "_", so the id is usable as a node id.
    for (char* c = receiver_id_; *c != '\0'; ++c)
        if (!topic_byte(static_cast<unsigned char>(*c))) *c = '_';
    std::snprintf(receiver_name_, sizeof receiver_name_, "qlfwd %s", host);
    announcer_.open(prefix, discovery, ReceiverFacts{receiver_id_, receiver_name_, status_topic_, counts_topic_});

    // Set by the service manager for LoadCredential=; never taken from the command line.
    const char* credentials = std::getenv("CREDENTIALS_DIRECTORY");
    // Without a credentials directory, no password and no CA file are set; a user, if given,
    // connects without a password.
    if (credentials == nullptr || *credentials == '\0') return true;
    std::string dir(credentials);
    // has_password_ is false when the file is missing or empty; only its first line is used.
    has_password_ = first_line((dir + "/mqtt-password").c_str(), password_, sizeof password_);
    std::string ca = dir + "/mqtt-ca";
    // A CA file that exists but cannot be read fails configuration, while a missing one leaves the
    // system certificates in use.
    if (tls && ::access(ca.c_str(), F_OK) == 0) {
        if (::access(ca.c_str(), R_OK) != 0) {
            std::fprintf(stderr, "qlfwd: CA-Zertifikat %s kann nicht gelesen werden: %s\n", ca.c_str(),
                         std::strerror(errno));
            return false;
        }
        ca_file_ = ca;
    }
    return true;
}

unsigned MqttTransport::room(unsigned out) const {
    // This returns how many more records may go out. For example, 15 out gives 5; it gives 0 when
    // not ready, when a loss is pending, or when the window is full.
    if (state_ != State::ready || lost() || out >= window) return 0;
    return window - out;
}

bool MqttTransport::acks_only() const { return state_ == State::ready && !lost() && !announcer_.announcing(); }

// fd stays -1 and write false in states that have no socket yet.
void MqttTransport::next(const TextsOut& texts, int& fd, bool& write, std::int64_t& due_ms) {
    fd = -1;
    write = false;
    // The announcer's deadline comes first, and each state folds in its own so that the earliest
    // one wins.
    due_ms = announcer_.due(state_ == State::ready);
    switch (state_) {
        case State::idle: return;
        // While resolving there is no client, so only the lookup timer matters.
        case State::resolving: due_ms = earlier(due_ms, look_at_); return;
        case State::connecting: due_ms = earlier(due_ms, deadline_); break;
        case State::syncing: due_ms = earlier(earlier(due_ms, misc_at_), sync_until_); break;
        case State::ready:
            due_ms = earlier(due_ms, misc_at_);
            if (announcer_.discovery()) due_ms = earlier(due_ms, counts_schedule_.due_at(counts));
            break;
    }
    // A pending loss must be acted on at once, so a due time of 0 makes the loop call work()
    // without waiting.
    if (lost()) due_ms = 0;
    fd = mosquitto_socket(mosq_);
    write = mosquitto_want_write(mosq_);
    // Announcements left go on as soon as the socket has taken what went before.
    if (state_ == State::ready && announcer_.announcing() && !write) due_ms = 0;
    // Records out, none behind them, the window not full: theirs may wait.
    acks_.next(acks_only() && texts.out > 0 && !texts.behind && room(texts.out) > 0, fd, write, due_ms);
}

// This reads acknowledgements before new records go out when the ack pace asks for it, but only
// while acknowledgements are all that can arrive.
void MqttTransport::before_sending(std::int64_t now, DeliverySink& sink) {
    if (acks_.read_before_sending() && acks_only()) work(now, false, POLLIN, sink);
}

void MqttTransport::begin_attempt(std::int64_t now) {
    // The loss is cleared so that a reason from the previous attempt cannot mark this one.
    loss_ = Loss::none;
    in_addr numeric{};
    // A dotted IPv4 address needs no lookup and connects at once.
    if (::inet_pton(AF_INET, broker_.host, &numeric) == 1) return connect(broker_.host, now);
    // The lookup goes beside the loop, so a slow name server never holds reception.
    request_ = gaicb{};
    hints_ = addrinfo{};
    hints_.ai_family = AF_INET;
    hints_.ai_socktype = SOCK_STREAM;
    request_.ar_name = broker_.host;
    request_.ar_request = &hints_;
    gaicb* list[1] = {&request_};
    // GAI_NOWAIT returns at once; look_up() later collects the result through gai_error.
    int rc = ::getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr);
    if (rc != 0) {
        lose(gai_strerror(rc));
        return drop();
    }
    state_ = State::resolving;
    look_at_ = now + look_interval_ms;
}

void MqttTransport::look_up(std::int64_t now) {
    // EAI_INPROGRESS only moves the next look forward; any other nonzero code ends the attempt.
    int rc = ::gai_error(&request_);
    if (rc == EAI_INPROGRESS) {
        look_at_ = now + look_interval_ms;
        return;
    }
    if (rc != 0) {
        lose(gai_strerror(rc));
        return drop();
    }
    char numeric[INET_ADDRSTRLEN] = {};
    // The hints ask for AF_INET, so the first result is a sockaddr_in; only that first result is
    // used.
    const auto* found = reinterpret_cast<const sockaddr_in*>(request_.ar_result->ai_addr);
    ::inet_ntop(AF_INET, &found->sin_addr, numeric, sizeof numeric);
    ::freeaddrinfo(request_.ar_result);
    request_.ar_result = nullptr;
    // TLS checks the certificate against the name, so the library is given
    // the name (and looks it up once more); plain connections take the address.
    connect(tls_ ? broker_.host : numeric, now);
}

void MqttTransport::connect(const char* host, std::int64_t now) {
    // Every attempt creates a fresh client with a clean session, so no message from an earlier
    // client can be resent by the library.
    mosq_ = mosquitto_new(client_id_, true, this);
    if (mosq_ == nullptr) {
        lose(std::strerror(errno));
        return drop();
    }
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // The engine bounds the records out; configs are paced by the socket. The
    // library holds none back, so that what it was given is on its way.
    mosquitto_max_inflight_messages_set(mosq_, 0);
    // The broker publishes this retained "offline" (7 bytes, QoS 1) if the connection ends without
    // an orderly disconnect.
    mosquitto_will_set(mosq_, status_topic_, 7, "offline", 1, true);
    // An empty user connects anonymously; the password is passed only when its file was read.
    if (broker_.user[0] != '\0') mosquitto_username_pw_set(mosq_, broker_.user, has_password_ ? password_ : nullptr);
    if (tls_) {
        // The server's certificate and name are always checked.
        const char* ca = ca_file_.empty() ? nullptr : ca_file_.c_str();
        // With our own CA file the directory argument is null; otherwise the system directory and
        // the OS store are used.
        int rc = mosquitto_tls_set(mosq_, ca, ca != nullptr ? nullptr : "/etc/ssl/certs", nullptr, nullptr, nullptr);
        if (ca == nullptr) mosquitto_int_option(mosq_, MOSQ_OPT_TLS_USE_OS_CERTS, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            lose(mosquitto_strerror(rc));
            return drop();
        }
    }
    mosquitto_connect_callback_set(mosq_, connect_cb);
    mosquitto_publish_callback_set(mosq_, publish_cb);
    mosquitto_disconnect_callback_set(mosq_, disconnect_cb);
    mosquitto_message_callback_set(mosq_, message_cb);
    // errno is cleared so that error_text sees only what connect_async set.
    errno = 0;
    // This returns once connecting has begun; the outcome arrives through on_connect during a
    // later read.
    int rc = mosquitto_connect_async(mosq_, host, static_cast<int>(broker_.port), keepalive_s);
    if (rc != MOSQ_ERR_SUCCESS) {
        lose(error_text(rc, errno));
        return drop();
    }
    state_ = State::connecting;
    deadline_ = now + connect_limit_ms;
}

void MqttTransport::lose(const char* reason) {
    // Only the first reason is kept; later failures in the same call keep it.
    if (lost()) return;
    loss_ = Loss::failed;
    std::snprintf(reason_, sizeof reason_, "%s", reason);
}

// Ends the connection; every record out goes back, to be sent again in order.
void MqttTransport::drop() {
    if (mosq_ != nullptr) mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    state_ = State::idle;
    offline_mid_ = -1;
    // sink_ was set by the engine call in progress, and every unacknowledged record goes back to
    // it.
    sink_->returned();
    // A refused connect is reported as true without a diagnostic here, since on_connect already
    // logged it; any other loss is logged with its reason and the waiting count.
    if (loss_ == Loss::refused) {
        sink_->attempt_failed(true);
    } else {
        diag("Fehler: MQTT %s:%u nicht erreichbar (%s), %llu Datensaetze warten\n", broker_.host, broker_.port,
             reason_, sink_->waiting());
        sink_->attempt_failed(false);
    }
    loss_ = Loss::none;
}

bool MqttTransport::publish_retained(const char* topic, const char* payload, std::size_t len) {
    return publish(topic, payload, len, true);
}

// True while the library holds bytes that the socket has not yet taken.
bool MqttTransport::behind() const { return mosquitto_want_write(mosq_); }

bool MqttTransport::publish(const char* topic, const char* payload, std::size_t len, bool retain, int* mid) {
    errno = 0;
    // Every publish is QoS 1; when mid is non-null the library stores the message id there.
    int rc = mosquitto_publish(mosq_, mid, topic, static_cast<int>(len), payload, 1, retain);
    if (rc != MOSQ_ERR_SUCCESS) lose(error_text(rc, errno));
    return rc == MOSQ_ERR_SUCCESS;
}

void MqttTransport::on_connect(int rc) {
    if (rc != 0) {
        // User, password or authorisation: trying again soon cannot mend it.
        diag("Fehler: MQTT %s:%u verweigert: %s\n", broker_.host, broker_.port, mosquitto_connack_string(rc));
        lose(mosquitto_connack_string(rc));
        // Set after lose() so that drop(), run by work() after the read, reports a refusal rather
        // than a plain failure.
        loss_ = Loss::refused;
        return;
    }
    // With discovery, announcing waits in syncing until the broker has handed over its retained
    // messages.
    state_ = announcer_.discovery() ? State::syncing : State::ready;
    sink_->attempt_succeeded();
    diag("> MQTT %s:%u verbunden, %llu Datensaetze warten\n", broker_.host, broker_.port, sink_->waiting());
    publish(status_topic_, "online", 6, true);
    // A fresh schedule makes the counts go out promptly on each new connection.
    counts_schedule_ = StatusSchedule(counts_interval_ms);  // said at once on this connection
    announcer_.connected();
    if (!announcer_.discovery()) return;
    // What the broker holds of the first release's configs comes before the
    // answer to a message of our own: only then is anything announced, so
    // that no old config can arrive after its device took it over.
    mosquitto_subscribe(mosq_, nullptr, birth_topic, 1);
    mosquitto_subscribe(mosq_, nullptr, old_configs_filter, 0);
    mosquitto_subscribe(mosq_, nullptr, shared_status_topic, 0);
    std::snprintf(sync_topic_, sizeof sync_topic_, "qlfwd/sync/%s", client_id_);
    // The process id plus a per-connection counter, for example "1234-3", means an echo from an
    // earlier connection or another process does not match.
    std::snprintf(sync_token_, sizeof sync_token_, "%ld-%u", static_cast<long>(::getpid()), ++connections_);
    mosquitto_subscribe(mosq_, nullptr, sync_topic_, 1);
    publish(sync_topic_, sync_token_, std::strlen(sync_token_), false);
    // If the echo never comes, work() moves on to ready once this time has passed.
    sync_until_ = clock_() + sync_limit_ms;
}

void MqttTransport::on_publish(int mid) {
    // Only the offline status that finish() sent sets offline_acked_, which ends its wait.
    if (mid == offline_mid_) offline_acked_ = true;
    // Acknowledgements of configs and of the status concern no record.
    if (sink_ != nullptr) sink_->settled(static_cast<std::uint32_t>(mid), true);
}

// An rc of 0 means a requested disconnect; either way the connection counts as lost.
void MqttTransport::on_disconnect(int rc) { lose(rc == 0 ? "getrennt" : mosquitto_strerror(rc)); }

void MqttTransport::on_message(const mosquitto_message* message) {
    if (message->topic == nullptr) return;
    const char* payload = static_cast<const char*>(message->payload);
    // A negative or zero payloadlen becomes an empty payload.
    std::size_t len = message->payloadlen > 0 ? static_cast<std::size_t>(message->payloadlen) : 0;
    OldConfig old;
    switch (hear(message->topic, payload, len, sync_topic_, sync_token_, old)) {
        case Heard::synced:
            // Only syncing advances; an echo that arrives once ready changes nothing.
            if (state_ == State::syncing) state_ = State::ready;
            break;
        case Heard::birth: announcer_.birth(); break;
        case Heard::old_config: announcer_.old_config(old, payload, len); break;
        // An empty retained payload clears whatever the broker holds on that topic.
        case Heard::shared_status: publish(shared_status_topic, "", 0, true); break;
        case Heard::nothing: break;
    }
}

Sent MqttTransport::send(const char* text, std::size_t len, std::int64_t now, DeliverySink& sink, std::uint32_t& tag) {
    sink_ = &sink;
    MqttMessage m;
    // The memo gives back the message that was just encoded; otherwise the text is decoded. A
    // topic longer than topic_max is refused because it cannot fit in topic_.
    if ((!memo_.take(text, len, m) && !decode_mqtt_entry(text, len, m)) || m.topic_len > topic_max)
        return Sent::refused;
    // The announcer may publish ahead of the record and decides whether the record is retained.
    bool retain = announcer_.before_record(m, now, *this);
    // The library takes the topic as a C string, so it is copied and terminated.
    std::memcpy(topic_, m.topic, m.topic_len);
    topic_[m.topic_len] = '\0';
    int mid = 0;
    if (!lost() && publish(topic_, m.payload, m.payload_len, retain, &mid)) {
        // The message id is the tag that on_publish passes to settled() when the PUBACK arrives.
        tag = static_cast<std::uint32_t>(mid);
        acks_.sent(now);
        return Sent::out;
    }
    // A failed publish drops the connection, returning all records out, this one among them, to be
    // sent again in order.
    drop();
    return Sent::failed;
}

void MqttTransport::work(std::int64_t now, bool may_try, short events, DeliverySink& sink) {
    sink_ = &sink;
    // Acknowledgements left unread at the last wait: their deadline has come.
    if (acks_.due(now)) events = static_cast<short>(events | POLLIN);
    announcer_.work(now);
    // may_try decides whether an idle transport starts a new attempt now.
    if (state_ == State::idle && may_try) begin_attempt(now);
    // A lookup started in this same call is checked at once.
    if (state_ == State::resolving) look_up(now);
    // Idle and resolving have no client yet, so there is nothing to read or write.
    if (state_ != State::connecting && !connected()) return;
    errno = 0;
    int rc = MOSQ_ERR_SUCCESS;
    // Read only what poll found there: a read that finds nothing is a system call for nothing.
    if ((events & (POLLIN | POLLERR | POLLHUP)) != 0) rc = mosquitto_loop_read(mosq_, 1);
    // If the sync deadline has passed without the echo, announcing goes ahead anyway.
    if (rc == MOSQ_ERR_SUCCESS && state_ == State::syncing && now >= sync_until_) state_ = State::ready;
    if (rc == MOSQ_ERR_SUCCESS && state_ == State::ready && !lost()) {
        announcer_.announce(now, *this);
        // Counts are published retained when their schedule says they are due, and only with
        // discovery.
        if (announcer_.discovery() && counts_schedule_.due(counts, now)) {
            receiver_counts(counts_, counts, announcer_.kept());
            publish(counts_topic_, counts_.data(), counts_.size(), true);
            counts_schedule_.published(counts, now);
        }
    }
    // Writing comes after the read and the announcements, so whatever they queued leaves in this
    // call.
    if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq_)) rc = mosquitto_loop_write(mosq_, 1);
    if (rc == MOSQ_ERR_SUCCESS && now >= misc_at_) {
        rc = mosquitto_loop_misc(mosq_);
        misc_at_ = now + misc_interval_ms;
    }
    if (rc != MOSQ_ERR_SUCCESS) lose(error_text(rc, errno));
    // A connect unanswered within connect_limit_ms counts as a loss.
    if (state_ == State::connecting && now >= deadline_) lose(std::strerror(ETIMEDOUT));
    // Every loss recorded during this call, in a callback or a step, is acted on here once.
    if (lost()) drop();
}

void MqttTransport::finish(DeliverySink& sink) {
    sink_ = &sink;
    announcer_.finish();
    // Without a live connection the client is destroyed without a goodbye, and the broker's will
    // reports offline.
    if (!connected() || lost()) {
        if (mosq_ != nullptr) mosquitto_destroy(mosq_);
        mosq_ = nullptr;
        return;
    }
    // Said before the orderly end, which keeps the broker from sending the will.
    offline_acked_ = false;
    publish(status_topic_, "offline", 7, true, &offline_mid_);
    // The wait for the offline acknowledgement lasts at most one second.
    std::int64_t until = clock_() + 1000;
    while (!offline_acked_ && !lost()) {
        std::int64_t left = until - clock_();
        if (left <= 0) break;
        // POLLOUT is asked for only while the library holds unwritten bytes.
        pollfd p{mosquitto_socket(mosq_), static_cast<short>(POLLIN | (mosquitto_want_write(mosq_) ? POLLOUT : 0)), 0};
        (void)::poll(&p, 1, static_cast<int>(left));
        int rc = mosquitto_loop_read(mosq_, 1);
        if (rc == MOSQ_ERR_SUCCESS && mosquitto_want_write(mosq_)) rc = mosquitto_loop_write(mosq_, 1);
        if (rc != MOSQ_ERR_SUCCESS) break;
    }
    // One write after the disconnect tries to send the DISCONNECT packet before the client is
    // destroyed.
    mosquitto_disconnect(mosq_);
    (void)mosquitto_loop_write(mosq_, 1);
    mosquitto_destroy(mosq_);
    mosq_ = nullptr;
    state_ = State::idle;
}

}  // namespace ql
