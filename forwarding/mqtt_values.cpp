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

// The number times 10 to the shift, exactly, by moving its decimal point:
// most factors (0.1, 0.001, 10) need no arithmetic.
void append_shifted(std::string& out, const char* p, std::size_t len, int shift) {
    bool negative = p[0] == '-';
    if (negative) ++p, --len;
    char digits[64];
    std::size_t n = 0;
    long point = -1;
    for (std::size_t i = 0; i < len; ++i) {
        if (p[i] == '.') point = static_cast<long>(n);
        else digits[n++] = p[i];
    }
    if (point < 0) point = static_cast<long>(n);
    point += shift;
    // Leading zeros up to the point, trailing zeros after it, are left out.
    std::size_t first = 0, last = n;
    while (first < n && static_cast<long>(first) < point && digits[first] == '0') ++first;
    while (last > first && static_cast<long>(last) > point && digits[last - 1] == '0') --last;
    char text[64 + 24];
    std::size_t t = 0;
    if (negative) text[t++] = '-';
    if (point <= static_cast<long>(first)) {
        text[t++] = '0';
    } else {
        for (long i = static_cast<long>(first); i < point; ++i) text[t++] = i < static_cast<long>(n) ? digits[i] : '0';
    }
    if (static_cast<long>(last) > point) {
        text[t++] = '.';
        for (long i = point; i < static_cast<long>(first); ++i) text[t++] = '0';
        for (long i = point > static_cast<long>(first) ? point : static_cast<long>(first); i < static_cast<long>(last); ++i)
            text[t++] = digits[i];
    }
    out.append(text, t);
}

void append_number(std::string& out, const char* p, std::size_t len, const FieldMeaning& f) {
    if (f.factor.empty() && json_number_as_is(p, len)) {
        out.append(p, len);
        return;
    }
    if (len >= 64) {  // no such number from a device: kept as its text
        out.push_back('"');
        append_json_text(out, p, len);
        out.push_back('"');
        return;
    }
    if (f.factor.empty() || f.factor_is_shift) {
        append_shifted(out, p, len, f.factor.empty() ? 0 : f.factor_shift);
        return;
    }
    char digits[64];
    std::memcpy(digits, p, len);
    digits[len] = '\0';
    double v = std::strtod(digits, nullptr) * f.factor_value;
    // As the sensor's template rounds it: 23 * 0.3 is 6.9, not 6.8999999999999995.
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
        // The key as the file's parse made it: ,"<name>":
        if (first) out.append(",\"values\":{");
        out.append(f.json_key, first ? 1 : 0, std::string::npos);
        first = false;
        const FieldSpan& span = spans[f.field];
        const char* p = text + span.at;
        std::size_t len = span.len;
        if (span.kind == FieldKind::empty) {
            out.append("null");
            continue;
        }
        while (*p == ' ') ++p, --len;
        while (p[len - 1] == ' ') --len;
        if (span.kind == FieldKind::number) {
            append_number(out, p, len, f);
            continue;
        }
        out.push_back('"');
        append_json_text(out, p, len);
        out.push_back('"');
    }
    if (!first) out.push_back('}');
}

}  // namespace ql
