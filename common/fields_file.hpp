// The fields file: what the fields of a device's records mean, by sections
// of device names or patterns, read once at the start and at each reload.
// A line it cannot take is refused with its number and the reason; the rest
// applies. Pure but for fields_file_path and read_fields_file.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/ha_classes.hpp"

namespace ql {

constexpr std::size_t fields_file_max = 1024 * 1024;
constexpr std::size_t field_name_max = 100;  // bytes of a name or a unit

// One field line: "-" hides the field; else its name and what its items say.
struct FieldMeaning {
    unsigned field = 0;
    bool hidden = false;
    std::string name;
    std::string unit;                          // "" for none
    const SensorClass* device_class = nullptr;
    const char* state_class = nullptr;         // as named, as the class has it, or measurement
                                               // for a unit or a factor; null: by what is seen
    std::string factor;                        // "" for none; else a number as the template writes it
    double factor_value = 1;
    int factor_shift = 0;                      // the factor is 10 to this power (a decimal point moved)
    bool factor_is_shift = false;              //   when true: 0.1, 0.001, 10, …
    bool first_of_name = true;                 // no field before it in its section has its name
    std::string json_key;                      // ,"<name>": as the records' "values" write it
    bool numeric() const { return !unit.empty() || device_class != nullptr || state_class != nullptr || !factor.empty(); }
};

struct DeviceMeaning {
    std::string pattern;
    std::string name;                  // "" for none
    std::int64_t timeout_s = 0;        // 0 for none
    std::vector<FieldMeaning> fields;  // in the file's order, each field once
    unsigned fields_below = 0;         // every field named is below this number
    const FieldMeaning* field(unsigned number) const;
};

// Whether two sections (null: none) say the same of a device, whatever their patterns.
bool same_meaning(const DeviceMeaning* a, const DeviceMeaning* b);

struct FieldsRefusal {
    unsigned line;
    std::string why;
};

struct FieldsFile {
    std::vector<DeviceMeaning> sections;
    std::vector<FieldsRefusal> refused;
    // The first section whose pattern matches the name; null for none.
    const DeviceMeaning* find(std::string_view name) const;
};

FieldsFile parse_fields_file(std::string_view text);

// "fields" in $CONFIGURATION_DIRECTORY (set by the service manager), else /etc/qlfwd/fields.
std::string fields_file_path();

// The file's text; false with the reason (the system's error text, or that it is too large).
enum class FieldsRead { read, missing, failed };
FieldsRead read_fields_file(const std::string& path, std::string& text, std::string& why);

}  // namespace ql
