// Small pieces of text that several rooms write and read: the bytes a device
// topic takes as they are, decimal numbers, hex digits, and the hash of a
// name. Pure.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ql {

constexpr std::array<bool, 256> topic_bytes = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    return t;
}();

// A byte that stands in a device topic as it is: a letter, a digit, "_" or "-".
constexpr bool topic_byte(unsigned char c) { return topic_bytes[c]; }

constexpr char hex_digits[] = "0123456789abcdef";

// The value of a lower-case hex digit; -1 for any other byte.
constexpr std::array<signed char, 256> hex_values = [] {
    std::array<signed char, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 16; ++i) t[static_cast<unsigned char>(hex_digits[i])] = static_cast<signed char>(i);
    return t;
}();

// v in decimal, without a leading zero; the place after it.
inline char* put_decimal(char* out, unsigned long long v) {
    char digits[20];
    int n = 0;
    do digits[n++] = static_cast<char>('0' + v % 10);
    while ((v /= 10) != 0);
    while (n > 0) *out++ = digits[--n];
    return out;
}

inline void append_decimal(std::string& out, unsigned long long v) {
    char digits[20];
    out.append(digits, static_cast<std::size_t>(put_decimal(digits, v) - digits));
}

// Text of the fields file (UTF-8, no control byte but the tab) as a JSON string's contents.
inline void append_json_utf8(std::string& out, const std::string& text) {
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        if (c == '\t') {
            out.append("\\t");
            continue;
        }
        out.push_back(c);
    }
}

// FNV-1a, 64 bits: a name's place in a table.
constexpr std::uint64_t fnv1a(const char* bytes, std::size_t len, std::uint64_t basis = 14695981039346656037ull) {
    std::uint64_t h = basis;
    for (std::size_t i = 0; i < len; ++i) h = (h ^ static_cast<unsigned char>(bytes[i])) * 1099511628211ull;
    return h;
}

}  // namespace ql
