// The whole path of one datagram without the network: checks and checksum,
// device name and label, record line, file names, and both command texts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "forwarding/commands.hpp"
#include "forwarding/file_write.hpp"
#include "forwarding/record.hpp"
#include "fuzz/datagram_input.hpp"
#include "fuzz/require.hpp"
#include "reception/checks.hpp"
#include "tests/command_checks.hpp"

using namespace ql;

using fuzz::require;

// The first byte both names the sender's octet and sets -a by its lowest bit, so every odd octet
// is run with -a and every even one without.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // The first byte picks the sender's octet and -a; the rest is the datagram.
    unsigned octet = data[0];
    bool append = (data[0] & 1) != 0;
    std::size_t n = 0;
    char* bytes = fuzz::datagram_bytes(data, size, n);

    // Only a valid datagram goes down the whole forwarding path; a bad checksum is checked for the
    // received checksum alone, and any other verdict only frees the bytes.
    Checked c = check_datagram(bytes, n);
    if (c.verdict == Verdict::valid) {
        require(c.text_len <= c.full_len && c.full_len <= n, "text within the datagram");
        require(c.is_long == (n >= long_min), "long from the byte count");
        Label label = device_label(bytes, c.text_len, c.is_long);
        require(label.len <= label_max && (label.len == 0 || label.bytes + label.len <= bytes + c.text_len),
                      "label within the text");
        char name[device_name_max + 1];
        std::size_t name_len = device_name(name, octet, label);
        // The name is six bytes before the label, with no zero byte inside, e.g. a label of 4
        // bytes gives a name of 10.
        require(name_len == 6 + label.len && std::strlen(name) == name_len, "device name length");

        std::tm t{};
        // A fixed time, so the stamp is the same for every input and only the datagram varies.
        t.tm_year = 126;
        t.tm_mday = 1;
        char stamp[stamp_len + 1];
        time_stamp(stamp, t);
        static char line[record_line_max + 1];
        std::size_t line_len = record_line(line, stamp, name, name_len, bytes, c.text_len, append);
        // The line is the stamp, 10 bytes, the name, one byte, the text and, with -a, one more
        // byte; e.g. name 10, text 20 and -a give stamp_len + 42.
        require(line_len == stamp_len + 10 + name_len + 1 + c.text_len + (append ? 1 : 0), "record length");
        require(std::memcmp(line + stamp_len + 10 + name_len + 1, bytes, c.text_len) == 0, "text kept whole");

        char file[file_name_max + 1];
        require(checks::file_name(std::string(file, file_name(file, name, name_len, ".txt")), ".txt"));
        require(checks::file_name(std::string(file, file_name(file, name, name_len, "-telnet.txt")), "-telnet.txt"));

        // Static, so its storage is reused from one input to the next.
        static std::string commands;
        char reading[label_max + 1];
        reading_name(reading, label);
        command_text(commands, mode_readings, name, name_len, label, line, line_len);
        require(checks::reading_commands_as_read(commands, reading, std::string(line, line_len)));
        command_text(commands, mode_call, name, name_len, label, line, line_len);
        require(checks::call_expression_as_read(commands, std::string(line, line_len)));
    } else if (c.verdict == Verdict::bad_checksum) {
        // A bad checksum is only reported for a long datagram, and the checksum it received is at
        // most four characters.
        require(c.is_long && std::strlen(c.got) <= 4, "received checksum of four characters at most");
    }
    std::free(bytes);
    return 0;
}
