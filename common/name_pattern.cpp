#include "common/name_pattern.hpp"

#include <cstdint>

namespace ql {

namespace {

// The length of the UTF-8 character that begins with c (1 for a stray byte).
std::size_t char_len(unsigned char c) { return c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1; }

std::string_view first_char(std::string_view s) {
    std::size_t n = char_len(static_cast<unsigned char>(s[0]));
    return s.substr(0, n < s.size() ? n : s.size());
}

// The pattern as tokens: '*', '?' or one character; a set of states is a bit
// per token boundary (bit i: the first i tokens are matched).
struct Tokens {
    std::string_view item[name_pattern_max];
    unsigned count = 0;
};

Tokens tokens_of(std::string_view pattern) {
    Tokens t;
    while (!pattern.empty() && t.count < name_pattern_max) {
        std::string_view c = first_char(pattern);
        t.item[t.count++] = c;
        pattern.remove_prefix(c.size());
    }
    return t;
}

// Stars take no character: closed over them.
std::uint64_t closure(const Tokens& t, std::uint64_t states) {
    for (unsigned i = 0; i < t.count; ++i)
        if ((states >> i & 1) != 0 && t.item[i] == "*") states |= std::uint64_t{1} << (i + 1);
    return states;
}

// One character taken; any: one that the pattern's "?" or "*" takes, or any
// literal that a label's Latin-1 byte can be (one or two UTF-8 bytes).
std::uint64_t step(const Tokens& t, std::uint64_t states, std::string_view c, bool any) {
    std::uint64_t next = 0;
    for (unsigned i = 0; i < t.count; ++i) {
        if ((states >> i & 1) == 0) continue;
        std::string_view p = t.item[i];
        if (p == "*") next |= std::uint64_t{1} << i;
        else if (p == "?" || (any ? p.size() == 1 || (p.size() == 2 && static_cast<unsigned char>(p[0]) <= 0xc3)
                                  : p == c))
            next |= std::uint64_t{1} << (i + 1);
    }
    return closure(t, next);
}

}  // namespace

bool pattern_matches(std::string_view pattern, std::string_view name) {
    if (pattern.size() > name_pattern_max) return false;
    Tokens t = tokens_of(pattern);
    std::uint64_t states = closure(t, 1);
    while (!name.empty() && states != 0) {
        std::string_view c = first_char(name);
        states = step(t, states, c, false);
        name.remove_prefix(c.size());
    }
    return (states >> t.count & 1) != 0;
}

bool pattern_can_match(std::string_view pattern) {
    if (pattern.size() > name_pattern_max || pattern.empty()) return false;
    Tokens t = tokens_of(pattern);
    std::uint64_t states = closure(t, 1);
    for (char c : {'Q', 'l', 'n'}) states = step(t, states, std::string_view(&c, 1), false);
    // Every octet's three digits, walked as a tree; the sets after them joined.
    std::uint64_t after_octet = 0;
    for (int a = 0; a <= 2; ++a) {
        char da = static_cast<char>('0' + a);
        std::uint64_t sa = step(t, states, std::string_view(&da, 1), false);
        for (int b = 0; b <= (a == 2 ? 5 : 9) && sa != 0; ++b) {
            char db = static_cast<char>('0' + b);
            std::uint64_t sb = step(t, sa, std::string_view(&db, 1), false);
            for (int c = 0; c <= (a == 2 && b == 5 ? 5 : 9) && sb != 0; ++c) {
                char dc = static_cast<char>('0' + c);
                after_octet |= step(t, sb, std::string_view(&dc, 1), false);
            }
        }
    }
    std::uint64_t s = after_octet;
    for (int label = 0; label <= 8 && s != 0; ++label) {
        if ((s >> t.count & 1) != 0) return true;
        s = step(t, s, {}, true);
    }
    return false;
}

}  // namespace ql
