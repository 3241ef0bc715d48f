// Small pieces of text that several rooms write and read: the bytes a device
// topic takes as they are, decimal numbers, hex digits, and the hash of a
// name. Pure.
#pragma once
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// "00" to "99", for writing decimals two digits a step.
constexpr std::array<char, 200> digit_pairs = [] {
    std::array<char, 200> t{};
    for (int i = 0; i < 100; ++i) t[2 * i] = static_cast<char>('0' + i / 10), t[2 * i + 1] = static_cast<char>('0' + i % 10);
    return t;
}();

// v in decimal, without a leading zero; the place after it. Written in place
// from its last digit, two at a time (epoch seconds are ten).
constexpr std::array<unsigned long long, 20> powers_of_ten = [] {
    std::array<unsigned long long, 20> t{};
    t[0] = 1;
    for (int i = 1; i < 20; ++i) t[i] = t[i - 1] * 10;
    return t;
}();
inline char* put_decimal(char* out, unsigned long long v) {
    // Its digits from its bits: 1233 / 4096 is just above log10(2).
    int guess = (64 - __builtin_clzll(v | 1)) * 1233 >> 12;
    char* end = out + guess + (v >= powers_of_ten[guess] || v == 0 ? 1 : 0);
    char* p = end;
    for (; v >= 100; v /= 100) {
        p -= 2;
        std::memcpy(p, &digit_pairs[2 * (v % 100)], 2);
    }
    if (v >= 10) {
        p[-2] = digit_pairs[2 * v];
        p[-1] = digit_pairs[2 * v + 1];
    } else {
        p[-1] = static_cast<char>('0' + v);
    }
    return end;
}

// 16 lower-case hex digits of v, the highest first; the place after them.
// Each half's nibbles are spread to a byte each and made digits at once.
inline char* put_hex64(char* out, std::uint64_t v) {
    for (int half = 1; half >= 0; --half) {
        std::uint64_t x = v >> (32 * half) & 0xFFFFFFFFu;
        x = (x | x << 16) & 0x0000FFFF0000FFFFull;
        x = (x | x << 8) & 0x00FF00FF00FF00FFull;
        x = (x | x << 4) & 0x0F0F0F0F0F0F0F0Full;  // byte i: nibble i
        std::uint64_t letters = ((x + 0x0606060606060606ull) >> 4) & 0x0101010101010101ull;  // 10 to 15
        x += 0x3030303030303030ull + letters * ('a' - '0' - 10);
        if constexpr (std::endian::native == std::endian::little) {
            x = __builtin_bswap64(x);  // the highest nibble's byte first, in one store
            std::memcpy(out, &x, 8);
            out += 8;
        } else {
            for (int i = 7; i >= 0; --i) *out++ = static_cast<char>(x >> (8 * i));
        }
    }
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
