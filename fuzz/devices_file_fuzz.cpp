// Any devices file is taken whole or refused with the line at fault, never
// read past its end; what is taken is within the table's bounds and written
// back as a file that reads to the same text again.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "delivery/mqtt/devices.hpp"
#include "fuzz/require.hpp"

using namespace ql;

using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exactly as large as the input: a read past it is caught.
    std::unique_ptr<char[]> text(new char[size == 0 ? 1 : size]);
    std::memcpy(text.get(), data, size);
    auto table = std::make_unique<DeviceTable>();
    unsigned bad_line = 0;
    if (!table->read(text.get(), size, bad_line)) {
        require(table->count() == 0, "a refused file leaves nothing taken");
        require(bad_line >= 1, "the line at fault");
        return 0;
    }
    require(table->count() <= devices_max, "within the bound");
    for (unsigned i = 0; i < table->count(); ++i) {
        const Device& d = table->at(i);
        require(d.topic_len >= 1 && d.topic_len <= device_topic_max, "a device topic");
        require(d.json_len <= device_json_max, "a device name");
        require(d.fields <= discovery_fields_max, "its sensors");
    }
    std::string written;
    table->write(written);
    auto again = std::make_unique<DeviceTable>();
    require(again->read(written.data(), written.size(), bad_line), "what it writes it reads");
    require(again->count() == table->count(), "every device again");
    std::string rewritten;
    again->write(rewritten);
    require(rewritten == written, "the same text again");
    return 0;
}
