#include "forwarding/mqtt_values.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "common/text.hpp"
#include "forwarding/mqtt_record.hpp"

namespace ql {

DeviceMeanings::DeviceMeanings() : entries_(std::make_unique<Entry[]>(size)) {}

void DeviceMeanings::use(const FieldsFile* file, unsigned generation) {
    if (file == file_ && generation == generation_) return;
    file_ = file;
    generation_ = generation;
    utf8_.reserve(2 * device_name_max);
}

const DeviceMeaning* DeviceMeanings::find(const char* name, std::size_t len) {
    if (file_ == nullptr || len > device_name_max) return nullptr;
    Entry& e = entries_[fnv1a(name, len) & (size - 1)];
    if (e.filled && e.generation == generation_ && e.len == len && std::memcmp(e.name, name, len) == 0) return e.meaning;
    // Each label byte read as Latin-1, as Home Assistant shows the name.
    utf8_.clear();
    for (std::size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            utf8_.push_back(static_cast<char>(c));
        } else {
            utf8_.push_back(static_cast<char>(0xc0 | c >> 6));
            utf8_.push_back(static_cast<char>(0x80 | (c & 0x3f)));
        }
    }
    std::memcpy(e.name, name, len);
    e.len = static_cast<unsigned char>(len);
    e.filled = true;
    e.generation = generation_;
    e.meaning = file_->find(utf8_);
    return e.meaning;
}

namespace {

// A number as our records write one ("-", digits, "." and digits) that JSON
// takes as it is: no leading zero before another digit.
bool json_number_as_is(const char* p, std::size_t len) {
    std::size_t i = p[0] == '-' ? 1 : 0;
    return !(i + 1 < len && p[i] == '0' && p[i + 1] >= '0' && p[i + 1] <= '9');
}

void append_number(std::string& out, const char* p, std::size_t len, const FieldMeaning& f) {
    if (f.factor.empty() && json_number_as_is(p, len)) {
        out.append(p, len);
        return;
    }
    char digits[64];
    if (len >= sizeof digits) {  // no such number from a device: kept as its text
        out.push_back('"');
        append_json_text(out, p, len);
        out.push_back('"');
        return;
    }
    std::memcpy(digits, p, len);
    digits[len] = '\0';
    double v = std::strtod(digits, nullptr) * f.factor_value;
    // As the sensor's template rounds it: 23 * 0.1 is 2.3, not 2.3000000000000003.
    if (std::fabs(v) < 1e9) v = std::round(v * 1e9) / 1e9;
    char shortest[32];
    auto [end, ec] = std::to_chars(shortest, shortest + sizeof shortest, v);
    out.append(shortest, static_cast<std::size_t>(end - shortest));
}

}  // namespace

void append_values(std::string& out, const DeviceMeaning& meaning, const char* text, const FieldSpan* spans,
                   unsigned fields) {
    bool first = true;
    for (const FieldMeaning& f : meaning.fields) {
        if (f.hidden || !f.first_of_name || f.field >= fields) continue;
        out.append(first ? ",\"values\":{\"" : ",\"");
        first = false;
        append_json_utf8(out, f.name);
        out.append("\":");
        const char* p = text + spans[f.field].at;
        std::size_t len = spans[f.field].len;
        while (len > 0 && *p == ' ') ++p, --len;
        while (len > 0 && p[len - 1] == ' ') --len;
        switch (field_kind(p, len)) {
            case FieldKind::empty: out.append("null"); break;
            case FieldKind::number: append_number(out, p, len, f); break;
            case FieldKind::text:
                out.push_back('"');
                append_json_text(out, p, len);
                out.push_back('"');
                break;
        }
    }
    if (!first) out.push_back('}');
}

}  // namespace ql
