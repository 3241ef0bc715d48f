// With a fields file, a record's payload also names what its device's section
// describes: "values":{"Vorlauf":21.5,"Status":"ok"}, for each named field a
// JSON number (its factor applied) where the field is a number, else its text,
// null where it is empty. A device's section is found once per device and per
// fields file (a cache by name), never per record.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/fields_file.hpp"
#include "forwarding/mqtt_record.hpp"
#include "forwarding/record.hpp"

namespace ql {

class DeviceMeanings {
public:
    DeviceMeanings();
    // The fields file in force (null: none) and its generation: a new one
    // makes every device's section be found again.
    void use(const FieldsFile* file, unsigned generation);
    // The device's section; null without a file or a section.
    const DeviceMeaning* find(const char* name, std::size_t len);

private:
    struct Entry {
        char name[device_name_max];
        unsigned char len;
        bool filled;
        unsigned generation;
        const DeviceMeaning* meaning;
    };
    static constexpr unsigned size = 4096;  // a power of two, four times the devices kept
    std::unique_ptr<Entry[]> entries_;
    const FieldsFile* file_ = nullptr;
    unsigned generation_ = 0;
    std::string utf8_;  // a name as the patterns read it
};

// A field of a record's text, as split at its commas, and what it is.
struct FieldSpan {
    std::uint32_t at;
    std::uint32_t len;
    FieldKind kind;
};

// ,"values":{…} for the section's named fields that the record has (fields: how many it has).
void append_values(std::string& out, const DeviceMeaning& meaning, const char* text, const FieldSpan* spans,
                   unsigned fields);

}  // namespace ql
