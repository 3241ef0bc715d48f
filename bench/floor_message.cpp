#include "bench/floor_message.hpp"

#include <cstdio>
#include <cstring>

namespace floor_bench {

namespace {

// How many bytes a byte takes in a JSON string; 1: itself.
struct Table {
    unsigned char len[256];
    constexpr Table() : len() {
        for (unsigned c = 0; c < 256; ++c) len[c] = c >= 0x80 ? 2 : c == '"' || c == '\\' ? 2 : c < 0x20 || c == 0x7F ? 6 : 1;
    }
};
constexpr Table table;

char* put(char* p, const char* s, std::size_t n) {
    std::memcpy(p, s, n);
    return p + n;
}

char* escape(char* p, const char* s, std::size_t n) {
    static const char hex[] = "0123456789abcdef";
    const char* end = s + n;
    while (s < end) {
        const char* run = s;
        while (run < end && table.len[static_cast<unsigned char>(*run)] == 1) ++run;
        p = put(p, s, static_cast<std::size_t>(run - s));
        if (run == end) break;
        unsigned char c = static_cast<unsigned char>(*run);
        if (c >= 0x80) {
            *p++ = static_cast<char>(0xC0 | (c >> 6));
            *p++ = static_cast<char>(0x80 | (c & 0x3F));
        } else if (table.len[c] == 2) {
            *p++ = '\\';
            *p++ = static_cast<char>(c);
        } else {
            p = put(p, "\\u00", 4);
            *p++ = hex[c >> 4];
            *p++ = hex[c & 15];
        }
        s = run + 1;
    }
    return p;
}

}  // namespace

void MessageBuilder::build(unsigned octet, std::time_t arrived, const char* text, std::size_t len) {
    if (arrived != time_) {
        std::tm t;
        localtime_r(&arrived, &t);
        long offset = t.tm_gmtoff / 60;
        char sign = offset < 0 ? '-' : '+';
        if (offset < 0) offset = -offset;
        // Once a second: the plain way will do.
        char both[128];
        std::snprintf(both, sizeof both, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld %04d.%02d.%02d_%02d:%02d:%02d",
                      t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, sign, offset / 60,
                      offset % 60, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
        std::memcpy(iso_, both, 25);
        std::memcpy(stamp_, both + 26, 19);
        time_ = arrived;
    }
    topic_[9] = static_cast<char>('0' + octet / 100 % 10);
    topic_[10] = static_cast<char>('0' + octet / 10 % 10);
    topic_[11] = static_cast<char>('0' + octet % 10);
    const char* name = topic_ + 6;
    std::size_t escaped_len = static_cast<std::size_t>(escape(escaped_, text, len) - escaped_);

    char* p = put(payload_, "{\"time\":\"", 9);
    p = put(p, iso_, 25);
    p = put(p, "\",\"device\":\"", 12);
    p = put(p, name, 6);
    p = put(p, "\",\"fields\":[\"", 13);
    for (const char *field = escaped_, *end = escaped_ + escaped_len;;) {
        const auto* comma = static_cast<const char*>(std::memchr(field, ',', static_cast<std::size_t>(end - field)));
        p = put(p, field, static_cast<std::size_t>((comma != nullptr ? comma : end) - field));
        if (comma == nullptr) break;
        p = put(p, "\",\"", 3);
        field = comma + 1;
    }
    p = put(p, "\"],\"record\":\"", 13);
    p = put(p, stamp_, 19);
    p = put(p, ",Quenlink,", 10);
    p = put(p, name, 6);
    *p++ = ',';
    p = put(p, escaped_, escaped_len);
    p = put(p, "\"}", 2);
    payload_len_ = static_cast<std::size_t>(p - payload_);
}

}  // namespace floor_bench
