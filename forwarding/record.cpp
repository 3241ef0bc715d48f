/*
 * Turns an accepted datagram into a record: a device label and "Qln" name from its octet and text,
 * its local arrival time as a dotted stamp and as ISO 8601, and a record line joining stamp, name
 * and text. RecordMaker::make calls these in that order into one kept Record and converts the time
 * only when the arrival second changes, so the returned record is overwritten by the next make.
 */
#include "forwarding/record.hpp"

#include <cstdio>
#include <cstring>

namespace ql {

Label device_label(const char* text, std::size_t text_len, bool is_long) {
    // A short datagram, or a long one with nothing past offset 7, gets an empty label; a long text
    // of 12 bytes gives a label of 5, and longer ones stop at label_max.
    if (!is_long || text_len <= 7) return {text, 0};
    std::size_t len = text_len - 7;
    return {text + 7, len < label_max ? len : label_max};
}

std::size_t device_name(char out[device_name_max + 1], unsigned octet, Label label) {
    out[0] = 'Q';
    out[1] = 'l';
    out[2] = 'n';
    // The hundreds digit is taken mod 10, so octet 7 gives "007" and the label always starts at
    // offset 6.
    out[3] = static_cast<char>('0' + octet / 100 % 10);
    out[4] = static_cast<char>('0' + octet / 10 % 10);
    out[5] = static_cast<char>('0' + octet % 10);
    std::memcpy(out + 6, label.bytes, label.len);
    out[6 + label.len] = '\0';
    return 6 + label.len;
}

char* two_digits(char* out, int value) {
    out[0] = static_cast<char>('0' + value / 10 % 10);
    out[1] = static_cast<char>('0' + value % 10);
    return out + 2;
}

void time_stamp(char out[stamp_len + 1], const std::tm& local) {
    int year = local.tm_year + 1900;
    if (year < 0 || year > 9999) {  // never in practice; keeps the stamp 19 characters
        std::snprintf(out, stamp_len + 1, "0000.00.00_00:00:00");
        return;
    }
    // The year goes out as two halves of two digits: 2026 gives "20" then "26".
    char* p = two_digits(out, year / 100);
    p = two_digits(p, year % 100);
    *p++ = '.';
    p = two_digits(p, local.tm_mon + 1);
    *p++ = '.';
    p = two_digits(p, local.tm_mday);
    *p++ = '_';
    p = two_digits(p, local.tm_hour);
    *p++ = ':';
    p = two_digits(p, local.tm_min);
    *p++ = ':';
    p = two_digits(p, local.tm_sec);
    *p = '\0';
}

std::size_t record_line(char out[record_line_max + 1], const char* stamp, const char* name,
                        std::size_t name_len, const char* text, std::size_t text_len, bool append) {
    char* p = out;
    std::memcpy(p, stamp, stamp_len);
    p += stamp_len;
    // 10 is the length of ",Quenlink," without its zero byte.
    std::memcpy(p, ",Quenlink,", 10);
    p += 10;
    std::memcpy(p, name, name_len);
    p += name_len;
    *p++ = ',';
    std::memcpy(p, text, text_len);
    p += text_len;
    if (append) *p++ = '\n';
    *p = '\0';
    return static_cast<std::size_t>(p - out);
}

// By hand, not by snprintf: it is made for every record.
void iso_time(char out[iso_time_len + 1], const std::tm& local) {
    // tm_gmtoff is in seconds east of UTC: 3600 becomes 60 minutes, written as +01:00.
    long offset = local.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    // Each field is kept to its digit count, so the text is always iso_time_len characters.
    int year = (local.tm_year + 1900) % 10000;
    if (year < 0) year = 0;
    char* p = two_digits(two_digits(out, year / 100), year % 100);
    *p++ = '-';
    p = two_digits(p, (local.tm_mon + 1) % 100);
    *p++ = '-';
    p = two_digits(p, local.tm_mday % 100);
    *p++ = 'T';
    p = two_digits(p, local.tm_hour % 100);
    *p++ = ':';
    p = two_digits(p, local.tm_min % 100);
    *p++ = ':';
    p = two_digits(p, local.tm_sec % 100);
    *p++ = sign;
    p = two_digits(p, static_cast<int>(offset / 60 % 100));
    *p++ = ':';
    p = two_digits(p, static_cast<int>(offset % 60));
    *p = '\0';
}

const Record& RecordMaker::make(const Accepted& datagram, bool line_feed) {
    Record& r = record_;
    r.label = device_label(datagram.text, datagram.text_len, datagram.is_long);
    r.name_len = device_name(r.name, datagram.octet, r.label);
    // stamp_time_ starts at -1, so the first datagram always converts; later ones in the same
    // second keep r.local, r.iso and stamp_.
    if (datagram.arrived != stamp_time_) {
        localtime_r(&datagram.arrived, &r.local);
        time_stamp(stamp_, r.local);
        iso_time(r.iso, r.local);
        stamp_time_ = datagram.arrived;
    }
    r.arrived = datagram.arrived;
    r.text = datagram.text;
    r.text_len = datagram.text_len;
    r.line_len = record_line(r.line, stamp_, r.name, r.name_len, r.text, r.text_len, line_feed);
    // Only a line without a line feed hands its stamp on.
    r.stamp = line_feed ? nullptr : stamp_;
    return r;
}

}  // namespace ql
