#include "bench/floor_message.hpp"

#include <cstdio>
#include <cstring>

namespace floor_bench {

namespace {

// How many bytes a byte takes in a JSON string; 1: itself, 0: a comma (itself,
// but it ends a field).
struct Table {
    unsigned char len[256];
    constexpr Table() : len() {
        for (unsigned c = 0; c < 256; ++c)
            len[c] = c == ',' ? 0 : c >= 0x80 ? 2 : c == '"' || c == '\\' ? 2 : c < 0x20 || c == 0x7F ? 6 : 1;
    }
};
constexpr Table table;

char* put(char* p, const char* s, std::size_t n) {
    std::memcpy(p, s, n);
    return p + n;
}

// One byte JSON escapes, at p; the place after it.
char* escape(char* p, unsigned char c) {
    static const char hex[] = "0123456789abcdef";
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
    char* p = put(payload_, "{\"time\":\"", 9);
    p = put(p, iso_, 25);
    p = put(p, "\",\"device\":\"", 12);
    p = put(p, name, 6);
    p = put(p, "\",\"fields\":[\"", 13);
    // One pass, a byte at a time (fields are short), the fields to the
    // payload; the record takes the text as it is, or escaped anew if it
    // needed escapes.
    bool escaped = false;
    for (const char *s = text, *end = text + len; s < end; ++s) {
        unsigned char c = static_cast<unsigned char>(*s);
        unsigned k = table.len[c];
        if (k == 1) {
            *p++ = static_cast<char>(c);
        } else if (k == 0) {
            p = put(p, "\",\"", 3);
        } else {
            p = escape(p, c);
            escaped = true;
        }
    }
    const char* record_text = text;
    std::size_t record_len = len;
    if (escaped) {
        char* w = escaped_;
        for (const char *s = text, *end = text + len; s < end; ++s) {
            unsigned char c = static_cast<unsigned char>(*s);
            if (table.len[c] <= 1)
                *w++ = static_cast<char>(c);
            else
                w = escape(w, c);
        }
        record_text = escaped_;
        record_len = static_cast<std::size_t>(w - escaped_);
    }
    p = put(p, "\"],\"record\":\"", 13);
    p = put(p, stamp_, 19);
    p = put(p, ",Quenlink,", 10);
    p = put(p, name, 6);
    *p++ = ',';
    p = put(p, record_text, record_len);
    p = put(p, "\"}", 2);
    payload_len_ = static_cast<std::size_t>(p - payload_);
}

}  // namespace floor_bench
