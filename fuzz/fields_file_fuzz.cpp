// Any fields file is read line by line: a line is taken or refused with its
// number, never read past the end; what is taken is what Home Assistant
// accepts together (class, unit, state class), each section can match some
// device name, and every config built from it holds no raw control byte.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "common/fields_file.hpp"
#include "common/name_pattern.hpp"
#include "delivery/mqtt/discovery.hpp"
#include "fuzz/require.hpp"

using namespace ql;

using fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Exactly as large as the input: a read past it is caught.
    std::unique_ptr<char[]> text(new char[size == 0 ? 1 : size]);
    std::memcpy(text.get(), data, size);
    std::string_view view(text.get(), size);
    FieldsFile file = parse_fields_file(view);
    unsigned lines = 0;
    for (char c : view) lines += c == '\n';
    if (size > 0 && view.back() != '\n') ++lines;
    unsigned last = 0;
    for (const FieldsRefusal& r : file.refused) {
        require(r.line >= 1 && r.line <= lines, "a refusal names a line of the file");
        require(r.line > last, "one refusal a line, in order");
        require(!r.why.empty(), "and why");
        last = r.line;
    }
    std::string config;
    for (const DeviceMeaning& d : file.sections) {
        require(pattern_can_match(d.pattern), "a section some device can match");
        for (const FieldMeaning& f : d.fields) {
            require(f.field <= 99, "f00 to f99");
            if (f.hidden) continue;
            require(!f.name.empty() && f.name.size() <= field_name_max, "a name");
            if (f.device_class != nullptr) {
                require(class_takes_unit(*f.device_class, f.unit), "a unit its class accepts");
                require(f.state_class == nullptr || class_takes_state(*f.device_class, f.state_class),
                        "a state class its class accepts");
            }
        }
        device_config(config, DeviceFacts{"Qln042", 6, "Qln042", 6, 100, {}, &d});
        for (char c : config) require(static_cast<unsigned char>(c) >= 0x20, "no raw control byte in a config");
        // A pattern matched against a name of the same bytes.
        (void)file.find(d.pattern);
    }
    return 0;
}
