/*
 * Parses the fields file: sections headed by a bracketed device name pattern, each holding a name,
 * a timeout and fNN lines that give a field its name, unit, device class, state class and factor.
 * A bad line is recorded in refused with its number and reason, and parsing goes on, so a mistake
 * costs only that line, or a whole section when its header is bad. find then gives the first
 * section, in file order, whose pattern matches a device name. The path comes from the
 * environment, and reading caps the size.
 */
#include "common/fields_file.hpp"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/name_pattern.hpp"
#include "common/text.hpp"

namespace ql {

namespace {

// Caps a timeout at 366 days; the test divides by the unit, so n * unit cannot overflow.
constexpr std::int64_t timeout_most_s = 366LL * 24 * 3600;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the sequence length; 0xc0, 0xc1, bytes above 0xf4 and stray
        // continuation bytes can never lead and are refused.
        std::size_t n = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
        // Overlong forms and surrogates, as a strict reader refuses them.
        unsigned char d = n > 1 ? static_cast<unsigned char>(s[i + 1]) : 0;
        if ((c == 0xe0 && d < 0xa0) || (c == 0xed && d > 0x9f) || (c == 0xf0 && d < 0x90) || (c == 0xf4 && d > 0x8f))
            return false;
        if (c < 0x20 && c != '\t') return false;  // control bytes have no place in a name or unit
        i += n;
    }
    return true;
}

std::string quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

bool parse_timeout(std::string_view text, std::int64_t& seconds) {
    // At least one digit and the unit letter: "90s" gives 90 and "2h" 7200, while "0s", "-5m" and
    // "367d" are refused.
    if (text.size() < 2) return false;
    std::int64_t unit;
    switch (text.back()) {
        case 's': unit = 1; break;
        case 'm': unit = 60; break;
        case 'h': unit = 3600; break;
        case 'd': unit = 86400; break;
        default: return false;
    }
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size() - 1, n);
    if (ec != std::errc{} || end != text.data() + text.size() - 1 || n <= 0 || n > timeout_most_s / unit) return false;
    seconds = n * unit;
    return true;
}

// "x" and a number other than 0: the number as the shortest text that reads back the same.
bool parse_factor(std::string_view item, std::string& out, double& value) {
    if (item.size() < 2 || item[0] != 'x') return false;
    std::string digits(item.substr(1));
    // The character check refuses spellings strtod would otherwise accept, such as inf, nan or
    // hexadecimal; errno catches out-of-range values such as x1e999.
    if (digits.find_first_not_of("0123456789.eE+-") != std::string::npos) return false;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(digits.c_str(), &end);
    if (end != digits.c_str() + digits.size() || errno != 0 || !std::isfinite(v) || v == 0) return false;
    char buf[32];
    // to_chars without a precision writes the shortest text that reads back to v, so "x1.50" and
    // "x1.5" both keep "1.5" and compare equal in same_meaning.
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.assign(buf, p);
    value = v;
    return true;
}

// 10 to the power, for the factors that only move a decimal point.
bool power_of_ten(double v, int& shift) {
    static constexpr double powers[] = {1e-9, 1e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1, 1e0,
                                        1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9};
    // Compares exactly with the literals: 1e3 sits at index 12, giving shift 3, while a factor
    // such as 2 or 1e10 is no shift.
    for (int i = 0; i < 19; ++i)
        if (v == powers[i]) {
            shift = i - 9;
            return true;
        }
    return false;
}

bool looks_like_factor(std::string_view item) {
    // Only an 'x' followed by a digit, '.', '-' or '+' counts as a factor, so "xyz" still reads as
    // a unit while "x1a" is refused as a bad factor.
    return item.size() >= 2 && item[0] == 'x' && (std::isdigit(static_cast<unsigned char>(item[1])) || item[1] == '.' ||
                                                    item[1] == '-' || item[1] == '+');
}

// A field line's value: "-", or a name and its items. Empty: taken; else why not.
std::string parse_field(std::string_view value, FieldMeaning& f) {
    if (value == "-") {
        f.hidden = true;
        return {};
    }
    std::vector<std::string_view> items;
    // Every comma-separated item is trimmed and kept, empty ones included, so items always holds
    // at least one entry and "a,,b" is refused below.
    for (std::size_t start = 0;;) {
        std::size_t comma = value.find(',', start);
        items.push_back(trim(value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    if (items[0].empty()) return "kein Name";
    if (items[0] == "-") return "\"-\" mit weiteren Angaben";
    if (items[0].size() > field_name_max) return "Name laenger als 100 Bytes";
    f.name = items[0];
    bool state_named = false;
    for (std::size_t i = 1; i < items.size(); ++i) {
        std::string_view item = items[i];
        if (item.empty()) return "leere Angabe";
        // Each item is tried as a factor, then a sensor class, then a state class; anything else
        // is the unit.
        if (looks_like_factor(item)) {
            if (!f.factor.empty()) return "zwei Faktoren";
            if (!parse_factor(item, f.factor, f.factor_value)) return "Faktor " + quoted(item) + " ist keine Zahl ungleich 0";
            f.factor_is_shift = power_of_ten(f.factor_value, f.factor_shift);
        } else if (const SensorClass* c = sensor_class(item)) {
            if (f.device_class != nullptr) return "zwei Klassen (" + std::string(f.device_class->name) + ", " + std::string(item) + ")";
            f.device_class = c;
        } else if (const char* s = state_class(item)) {
            if (state_named) return "zwei Zustandsklassen";
            f.state_class = s;
            state_named = true;
        } else {
            if (!f.unit.empty()) return "zwei Einheiten (" + f.unit + ", " + std::string(item) + ")";
            if (item.size() > field_name_max) return "Einheit laenger als 100 Bytes";
            f.unit = item;
        }
    }
    bool class_named = f.device_class != nullptr;
    // Without a named class the unit may imply one, and the class, named or implied, must then
    // accept the unit.
    if (!class_named && !f.unit.empty()) f.device_class = implied_class(f.unit);
    if (const SensorClass* c = f.device_class) {
        if (!class_takes_unit(*c, f.unit))
            return f.unit.empty() ? "Klasse " + std::string(c->name) + " braucht eine Einheit"
                                  : "Klasse " + std::string(c->name) + " nimmt die Einheit " + f.unit + " nicht";
        // A state class the class refuses is an error when the class was named, but only drops an
        // implied class, keeping the unit and the state class.
        if (state_named && !class_takes_state(*c, f.state_class)) {
            // A unit that only stands for a class gives way to the state class named.
            if (class_named) return "Klasse " + std::string(c->name) + " nimmt " + f.state_class + " nicht";
            f.device_class = nullptr;
        }
        // Without a named state class, the class's usual one applies; with no class at all, a
        // numeric field becomes a measurement.
        if (!state_named && f.device_class != nullptr) f.state_class = f.device_class->usual;
    }
    if (!state_named && f.device_class == nullptr && f.numeric()) f.state_class = "measurement";
    return {};
}

// "fNN": the field's number; -1 for a key of another form, -2 for one over 99.
int field_key(std::string_view key) {
    // "f07" and "f7" both give 7, "f" and "fx" give -1, and "f100" gives -2 at its third digit;
    // leading zeros let two spellings name one field, which the duplicate check catches.
    if (key.size() < 2 || key[0] != 'f') return -1;
    unsigned n = 0;
    for (std::size_t i = 1; i < key.size(); ++i) {
        if (key[i] < '0' || key[i] > '9') return -1;
        n = n * 10 + static_cast<unsigned>(key[i] - '0');
        if (n > 99) return -2;
    }
    return static_cast<int>(n);
}

}  // namespace

const FieldMeaning* DeviceMeaning::field(unsigned number) const {
    for (const FieldMeaning& f : fields)
        if (f.field == number) return &f;
    return nullptr;
}

static bool same_text(const char* a, const char* b) {
    return a == b || (a != nullptr && b != nullptr && std::strcmp(a, b) == 0);
}

bool same_meaning(const DeviceMeaning* a, const DeviceMeaning* b) {
    if (a == nullptr || b == nullptr) return a == b;
    // Sections compare by name, timeout and field lines in order; the pattern is not compared, the
    // class is compared by pointer, and the factor by its text.
    if (a->name != b->name || a->timeout_s != b->timeout_s || a->fields.size() != b->fields.size()) return false;
    for (std::size_t i = 0; i < a->fields.size(); ++i) {
        const FieldMeaning &x = a->fields[i], &y = b->fields[i];
        if (x.field != y.field || x.hidden != y.hidden || x.name != y.name || x.unit != y.unit ||
            x.device_class != y.device_class || !same_text(x.state_class, y.state_class) || x.factor != y.factor)
            return false;
    }
    return true;
}

const DeviceMeaning* FieldsFile::find(std::string_view name) const {
    for (const DeviceMeaning& d : sections)
        if (pattern_matches(d.pattern, name)) return &d;
    return nullptr;
}

FieldsFile parse_fields_file(std::string_view text) {
    FieldsFile file;
    DeviceMeaning* section = nullptr;
    bool skipping = false;  // the lines of a refused section
    unsigned number = 0;
    // A last line without '\n' is still read, and number counts every line, blank ones included,
    // for the refusal messages.
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        auto refuse = [&](std::string why) { file.refused.push_back({number, std::move(why)}); };
        // UTF-8 is checked on the whole line before the comment is cut, so a bad byte after '#'
        // still refuses the line.
        if (!valid_utf8(line)) {
            refuse("kein UTF-8");
            continue;
        }
        line = trim(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        if (line[0] == '[') {
            // Any header line ends the current section first, so the lines after a refused header
            // are skipped silently instead of landing in the section before.
            section = nullptr;
            skipping = true;
            if (line.back() != ']') {
                refuse("Abschnitt ohne \"]\" am Ende");
                continue;
            }
            std::string_view pattern = trim(line.substr(1, line.size() - 2));
            if (pattern.empty()) refuse("Abschnitt ohne Geraetenamen");
            else if (pattern.size() > name_pattern_max) refuse("Muster laenger als 60 Bytes");
            else if (!pattern_can_match(pattern)) refuse("Muster " + quoted(pattern) + " passt auf keinen Geraetenamen");
            else {
                file.sections.push_back(DeviceMeaning{});
                // section is taken anew after each push_back, which may move the elements; only
                // the last section is ever written to.
                section = &file.sections.back();
                section->pattern = pattern;
                skipping = false;
            }
            continue;
        }
        if (skipping) continue;
        if (section == nullptr) {
            refuse("Zeile vor dem ersten Abschnitt");
            continue;
        }
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            refuse("kein \"=\"");
            continue;
        }
        std::string_view key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
        if (key == "name") {
            if (!section->name.empty()) refuse("name doppelt");
            else if (value.empty()) refuse("kein Name");
            else if (value.size() > field_name_max) refuse("Name laenger als 100 Bytes");
            else section->name = value;
            continue;
        }
        if (key == "timeout") {
            // 0 marks an unset timeout: parse_timeout never yields 0 and leaves the value
            // untouched when it fails.
            if (section->timeout_s != 0) refuse("timeout doppelt");
            else if (!parse_timeout(value, section->timeout_s)) refuse("timeout " + quoted(value) + " ist keine Dauer (Zahl und s, m, h oder d)");
            continue;
        }
        int field = field_key(key);
        if (field == -2) {
            refuse("Feld " + std::string(key) + " ueber f99");
            continue;
        }
        if (field < 0) {
            refuse("unbekannter Schluessel " + quoted(key));
            continue;
        }
        if (section->field(static_cast<unsigned>(field)) != nullptr) {
            refuse("Feld " + std::string(key) + " doppelt");
            continue;
        }
        FieldMeaning meaning;
        meaning.field = static_cast<unsigned>(field);
        if (std::string why = parse_field(value, meaning); !why.empty()) {
            refuse(why);
            continue;
        }
        // A field is marked as not the first of its name when an earlier visible field in the
        // section has the same name; a hidden field keeps an empty name and never matches.
        for (const FieldMeaning& earlier : section->fields)
            if (!earlier.hidden && earlier.name == meaning.name) meaning.first_of_name = false;
        if (!meaning.hidden) {
            // The JSON key, leading comma and colon included, is built once here with the name
            // escaped: a name T gives ,"T":.
            meaning.json_key.assign(",\"");
            append_json_utf8(meaning.json_key, meaning.name);
            meaning.json_key.append("\":");
        }
        // fields_below stays one more than the highest field number seen: f12 makes it 13.
        if (meaning.field + 1 > section->fields_below) section->fields_below = meaning.field + 1;
        section->fields.push_back(std::move(meaning));
    }
    return file;
}

std::string fields_file_path() {
    const char* dir = std::getenv("CONFIGURATION_DIRECTORY");
    // The service manager may name several, separated by ":": the first is ours.
    if (dir != nullptr && *dir != '\0') {
        // Only the first ':'-separated entry counts, with a '/' added when missing:
        // "/etc/a:/etc/b" gives "/etc/a/fields".
        std::string path(dir, std::strcspn(dir, ":"));
        if (path.back() != '/') path.push_back('/');
        return path + "fields";
    }
    return "/etc/qlfwd/fields";
}

FieldsRead read_fields_file(const std::string& path, std::string& text, std::string& why) {
    text.clear();
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        why = std::strerror(errno);
        return errno == ENOENT ? FieldsRead::missing : FieldsRead::failed;
    }
    char buf[8192];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        text.append(buf, n);
        // The cap is checked after each chunk of up to 8 KiB, so reading stops soon after the text
        // passes fields_file_max.
        if (text.size() > fields_file_max) {
            std::fclose(f);
            why = "groesser als 1 MiB";
            return FieldsRead::failed;
        }
    }
    bool failed = std::ferror(f) != 0;
    int err = errno;
    std::fclose(f);
    if (failed) {
        why = std::strerror(err);
        return FieldsRead::failed;
    }
    return FieldsRead::read;
}

}  // namespace ql
