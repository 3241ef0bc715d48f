// Whatever the broker hands over (topic and payload of any bytes): only its
// own token on its own sync topic synchronises, only "online" on the birth
// topic is a birth, and a first-release config names a device topic and a
// field within bounds; noting it never grows past the table, and its field
// is taken back exactly once.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "delivery/mqtt/discovery.hpp"
#include "delivery/mqtt/heard.hpp"
#include "delivery/mqtt/old_configs.hpp"
#include "fuzz/require.hpp"

using namespace ql;

using fuzz::require;

namespace {
constexpr char sync_topic[] = "qlfwd/sync/qlfwd-host";
constexpr char sync_token[] = "4242-1";
OldConfigs* old = new OldConfigs();  // as large as the transport's: made once
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The topic up to the first zero byte (as the library hands it, terminated), the payload after it.
    const char* bytes = reinterpret_cast<const char*>(data);
    std::size_t topic_len = strnlen(bytes, size);
    std::string topic(bytes, topic_len);
    std::size_t payload_len = topic_len < size ? size - topic_len - 1 : 0;
    std::unique_ptr<char[]> payload(new char[payload_len == 0 ? 1 : payload_len]);
    if (payload_len > 0) std::memcpy(payload.get(), bytes + topic_len + 1, payload_len);

    OldConfig heard_old;
    Heard heard = hear(topic.c_str(), payload.get(), payload_len, sync_topic, sync_token, heard_old);
    require(heard != Heard::synced || (topic == sync_topic && std::string(payload.get(), payload_len) == sync_token),
            "only its own token synchronises");
    require(heard != Heard::birth || (topic == birth_topic && std::string(payload.get(), payload_len) == "online"),
            "only online is a birth");
    const char* device = nullptr;
    std::size_t device_len = 0;
    unsigned field = 0;
    bool parsed = parse_old_config_topic(topic.c_str(), topic.size(), device, device_len, field);
    require((heard == Heard::old_config) == parsed, "an old config exactly when its topic parses");
    if (!parsed) return 0;
    require(heard_old.device == device && heard_old.device_len == device_len && heard_old.field == field,
            "the device and field it names");
    require(device >= topic.c_str() && device + device_len <= topic.c_str() + topic.size(), "within the topic");
    require(device_len >= 1 && device_len <= device_topic_max, "a device topic");
    require(field < discovery_fields_max, "a field f00 to f99");
    std::string back;
    old_config_topic(back, device, device_len, field);
    require(back == topic, "the topic as the first release wrote it");
    old->note(device, device_len, field, true);
    FieldSet taken = old->take(device, device_len);
    FieldSet none = old->take(device, device_len);
    require(!none.has(field), "taken once");
    (void)taken;  // beyond the table's bound a device is not remembered
    return 0;
}
