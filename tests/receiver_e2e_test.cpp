// The receiver end to end in mode 0: real binary, real datagrams.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "tests/e2e_support.hpp"
#include "tests/pattern.hpp"

using namespace e2e;

namespace {

// A stamp is 19 characters (year.month.day_hours:minutes:seconds) plus the comma, 20 in all, which
// is why without_stamp cuts at 20.
const Pattern stamp_pattern("^[0-9]{4}\\.[0-9]{2}\\.[0-9]{2}_[0-9]{2}:[0-9]{2}:[0-9]{2},");

// The record without its time stamp; fails the test when the stamp is malformed.
std::string without_stamp(const std::string& record) {
    // EXPECT rather than ASSERT, so a bad stamp is reported and the caller still gets a string to
    // compare. A record shorter than 20 is returned whole.
    EXPECT_TRUE(!stamp_pattern.first(record).empty()) << record;
    return record.size() >= 20 ? record.substr(20) : record;
}

class ReceiverTest : public ReceiverTestBase {
protected:


    // Reads a record file by its bare name in the test's directory, which is also the prefix the
    // receiver writes to.
    std::string record(const std::string& name) { return read_file(dir / name); }

};

}  // namespace

// The short datagram's file is named by the sender's last address byte alone. The long one's file
// also carries its label, here "__Pumpe1".
TEST_F(ReceiverTest, ShortAndLongDatagramsBecomeRecords) {
    auto r = start({"-d", dir.prefix()});
    std::string long_one = long_datagram("__Pumpe1", ",21.5,ok");
    send_from("127.0.0.42", "hello,world,1234");
    send_from("127.0.0.255", long_one);
    send_marker();
    ASSERT_TRUE(marker_written(dir));
    EXPECT_EQ(without_stamp(record("Qln042.txt")), "Quenlink,Qln042,hello,world,1234");
    // A long record holds the datagram without its last four characters, the checksum digits.
    EXPECT_EQ(without_stamp(record("Qln255__Pumpe1.txt")),
              "Quenlink,Qln255__Pumpe1," + long_one.substr(0, long_one.size() - 4));
    EXPECT_EQ(r->stop(), 0);
    EXPECT_EQ(r->out(), "> Oeffne socket\n> beende programm\n> schliesse socket\n");
}

// These sizes mark the edges. 0 bytes is dropped without a word and 13 draws one "zu kurzes
// Paket". 14 and 159 are kept whole as short datagrams. At 160 a datagram counts as long: its
// label names the file, and the record is 156 bytes, its checksum cut off.
TEST_F(ReceiverTest, SizeLimits) {
    auto r = start({"-d", dir.prefix()});
    send_from("127.0.0.10", "");
    send_from("127.0.0.13", std::string(13, 'a'));
    send_from("127.0.0.14", std::string(14, 'b'));
    std::string s159(159, 'c');
    send_from("127.0.0.159", s159);
    std::string l160 = long_datagram("LABEL160", "");
    ASSERT_EQ(l160.size(), 160u);
    send_from("127.0.0.160", l160);
    send_marker();
    ASSERT_TRUE(marker_written(dir));
    EXPECT_FALSE(file_exists(dir / "Qln010.txt"));
    EXPECT_FALSE(file_exists(dir / "Qln013.txt"));
    EXPECT_EQ(without_stamp(record("Qln014.txt")), "Quenlink,Qln014," + std::string(14, 'b'));
    EXPECT_EQ(without_stamp(record("Qln159.txt")), "Quenlink,Qln159," + s159);
    EXPECT_EQ(without_stamp(record("Qln160LABEL160.txt")), "Quenlink,Qln160LABEL160," + l160.substr(0, 156));
    EXPECT_EQ(r->stop(), 0);
    EXPECT_EQ(r->out(), "> Oeffne socket\nFehler: zu kurzes Paket\n> beende programm\n> schliesse socket\n");
}

TEST_F(ReceiverTest, AcknowledgementsAndOwnDatagramsDropped) {
    auto r = start({"-d", dir.prefix()});
    send_from("127.0.0.42", "0123456789abqL=ok");
    std::string ack = "0123456789abqL=" + std::string(200, 'z');  // long, checksum never looked at
    send_from("127.0.0.42", ack);
    send_from("127.0.0.1", "from this very host");
    send_marker();
    ASSERT_TRUE(marker_written(dir));
    EXPECT_FALSE(file_exists(dir / "Qln042.txt"));
    EXPECT_FALSE(file_exists(dir / "Qln001.txt"));
    EXPECT_EQ(r->stop(), 0);
    EXPECT_EQ(r->out(),
              "> Oeffne socket\nFehler: Quittung empfangen\nFehler: Quittung empfangen\n"
              "Fehler: Paket von mir selbst\n> beende programm\n> schliesse socket\n");
}

// Worked sums: 156 × 'y' (121) = 18876 = 0x49BC, so 49BD is off by one. Lowercase 49bc is refused
// against the uppercase SOLL. 600 × '~' (126) = 75600 = 0x12750 has five digits, and its last four
// do not match. 156 bytes of 0xFF summed as signed chars give −156, printed as FFFFFF64.
TEST_F(ReceiverTest, ChecksumErrorsReportedExactly) {
    auto r = start({"-d", dir.prefix()});
    std::string base(156, 'y');                    // sum 0x49BC
    std::string wrong = base + "49BD";
    std::string lower = base + "49bc";
    std::string five = std::string(600, '~') + "2750";  // sum 0x12750
    std::string negative = std::string(156, '\xff') + "FF64";
    for (const std::string& d : {wrong, lower, five, negative}) send_from("127.0.0.42", d);
    send_marker();
    ASSERT_TRUE(marker_written(dir));
    // This is the file the 156-'y' datagrams would name if any were accepted.
    EXPECT_FALSE(file_exists(dir / "Qln042yyyyyyyy.txt"));
    EXPECT_EQ(r->stop(), 0);
    // Checksum messages end in CR LF and repeat the whole datagram, unlike the receiver's other
    // lines.
    EXPECT_EQ(r->out(), "> Oeffne socket\n"
                        "err checksum: " + wrong + "\r\nlen=160, IST=49BD, SOLL=49BC\r\n"
                        "err checksum: " + lower + "\r\nlen=160, IST=49bc, SOLL=49BC\r\n"
                        "err checksum: " + five + "\r\nlen=604, IST=2750, SOLL=12750\r\n"
                        "err checksum: " + negative + "\r\nlen=160, IST=FF64, SOLL=FFFFFF64\r\n"
                        "> beende programm\n> schliesse socket\n");
}

// Runs without -d, so nothing is asserted about messages. The first datagram is 222 bytes, long by
// size, yet its checksum covers only the text before the zero byte, and that text alone becomes
// the record.
TEST_F(ReceiverTest, ZeroByteEndsTextAndOversizeIsCut) {
    auto r = start({dir.prefix()});
    std::string text = "HDR0001__Pumpe1,a";
    send_from("127.0.0.42", text + checksum_of(text) + std::string(1, '\0') + std::string(200, 'q'));
    // A long datagram that still looks short up to its zero byte gets no record.
    send_from("127.0.0.43", std::string("ab") + '\0' + std::string(200, 'q'));
    // 'a' (0x61) and '\x9f' (−97 as a signed char) cancel, so the sum stays near that of the
    // header. The resize to 1496 drops the final '\x9f', leaving one extra 'a' in the sum.
    std::string big = "HDR0001BIGLABEL";
    while (big.size() < 1496) big += "a\x9f";  // pairs that sum to zero keep four digits
    big.resize(1496);
    // The record equals big, so the receiver read 1500 bytes (1496 of text and 4 checksum digits)
    // and cut the 100 'h'.
    send_from("127.0.0.44", big + checksum_of(big) + std::string(100, 'h'));  // 1600 bytes
    send_marker();
    ASSERT_TRUE(marker_written(dir));
    EXPECT_EQ(without_stamp(record("Qln042__Pumpe1.txt")), "Quenlink,Qln042__Pumpe1," + text);
    EXPECT_FALSE(file_exists(dir / "Qln043.txt"));
    EXPECT_EQ(without_stamp(record("Qln044BIGLABEL.txt")), "Quenlink,Qln044BIGLABEL," + big);
    EXPECT_EQ(r->stop(), 0);
}

// Without -a the file is replaced and holds one record with no line end. 20 +
// "Quenlink,Qln042,second datagram" (31) = 51 bytes.
TEST_F(ReceiverTest, OverwriteOrAppend) {
    {
        auto r = start({dir.prefix()});
        send_from("127.0.0.42", "first datagram!");
        send_from("127.0.0.42", "second datagram");
        send_marker();
        ASSERT_TRUE(marker_written(dir));
        EXPECT_EQ(without_stamp(record("Qln042.txt")), "Quenlink,Qln042,second datagram");
        EXPECT_EQ(r->stop(), 0);
    }
    // Removed so the second run's marker wait cannot be met by the file the first run's marker
    // left.
    unlink((dir / "Qln250.txt").c_str());
    auto r = start({"-a", dir.prefix()});
    send_from("127.0.0.42", "third datagram!");
    send_from("127.0.0.42", "");  // empty: dropped silently, nothing appended
    send_from("127.0.0.42", "fourth datagram");
    send_marker();
    ASSERT_TRUE(marker_written(dir));
    // Appended directly after the last record written without -a.
    std::string all = record("Qln042.txt");
    // The 51 bytes from the first run, then two appended records of 52 each, their newline
    // included.
    ASSERT_EQ(all.size(), 51u + 2 * 52);
    EXPECT_EQ(without_stamp(all.substr(0, 51)), "Quenlink,Qln042,second datagram");
    std::string rest = all.substr(51);
    EXPECT_EQ(without_stamp(rest.substr(0, 52)), "Quenlink,Qln042,third datagram!\n");
    EXPECT_EQ(without_stamp(rest.substr(52)), "Quenlink,Qln042,fourth datagram\n");
    EXPECT_EQ(r->stop(), 0);
}

// Under umask 077 a plain create would give 0600. The record files still come out 0666.
TEST_F(ReceiverTest, RecordFilesOpenToAllUnderRestrictiveUmask) {
    Options options;
    options.umask = 077;
    auto r = start({dir.prefix()}, options);
    send_from("127.0.0.42", "permissions test");
    send_marker();
    ASSERT_TRUE(marker_written(dir));
    struct stat st {};
    ASSERT_EQ(stat((dir / "Qln042.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    EXPECT_EQ(r->stop(), 0);
}

// No directory is created. Each failed write gets its own line at once; the eventually check reads
// while the process runs, so output held back until exit would fail it.
TEST_F(ReceiverTest, MissingDirectoryReportedAtOnceEachTime) {
    auto r = start({"-d", dir / "missing/"});
    send_from("127.0.0.42", "nowhere to go 1");
    send_from("127.0.0.42", "nowhere to go 2");
    // Read while it still runs: every line must have left at once.
    std::string expected = "> Oeffne socket\nFehler: file_write Qln042.txt mit Fehler\n"
                           "Fehler: file_write Qln042.txt mit Fehler\n";
    EXPECT_TRUE(eventually([&] { return r->out() == expected; })) << r->out();
    EXPECT_FALSE(file_exists(dir / "missing"));
    EXPECT_EQ(r->stop(), 0);
}

// The second instance cannot bind the port the first holds and exits with 2. With -d it prints the
// errno text. Without -d it prints nothing.
TEST_F(ReceiverTest, SecondInstanceEndsWithStatusTwo) {
    auto first = start({dir.prefix()});
    Receiver second(dir, {"-d", dir.prefix()});
    EXPECT_EQ(second.wait_exit(), 2);
    EXPECT_EQ(second.out(),
              "> Oeffne socket\nFehler: konnte Socket nicht anbinden, Address already in use (errno=98)"
              "Fehler: konnte Socket nicht oeffnen\n");
    Receiver quiet(dir, {dir.prefix()});
    EXPECT_EQ(quiet.wait_exit(), 2);
    EXPECT_EQ(quiet.out(), "");
    // The first one is untouched by it.
    send_from("127.0.0.42", "still receiving");
    send_marker();
    EXPECT_TRUE(marker_written(dir));
    EXPECT_EQ(first->stop(), 0);
}

// -v prints the version line only, and the unknown -x foo does not stop it. Without -d no other
// line follows.
TEST_F(ReceiverTest, VersionLineThenReceivesAsUsual) {
    auto r = start({"-v", "-x", "foo", dir.prefix()});
    send_from("127.0.0.42", "after the version");
    send_marker();
    ASSERT_TRUE(marker_written(dir));
    EXPECT_TRUE(file_exists(dir / "Qln042.txt"));
    EXPECT_EQ(r->stop(), 0);
    EXPECT_EQ(r->out(), "qlfwd v0.2\n");
}

// With its standard descriptors closed it must still write records and end with 0 when stopped.
TEST_F(ReceiverTest, StopsOnSigtermWithStandardDescriptorsClosed) {
    Options options;
    options.close_standard = true;
    auto r = start({"-d", dir.prefix()}, options);
    send_from("127.0.0.42", "no stdout at all");
    send_marker();
    ASSERT_TRUE(marker_written(dir));
    EXPECT_EQ(without_stamp(record("Qln042.txt")), "Quenlink,Qln042,no stdout at all");
    EXPECT_EQ(r->stop(), 0);
}

// A hang-up (what systemctl reload and many tools send) ends it in no mode,
// and says nothing.
TEST_F(ReceiverTest, HangUpEndsItInNoMode) {
    // For each of these mode options, two hang-ups in a row must leave the process running and
    // stop() must still give 0. Only in -a mode is a record checked after them, with its appended
    // line end.
    for (const char* mode : {"-a", "-t127.0.0.1", "-T127.0.0.1", "-m127.0.0.1:1999"}) {
        auto r = start({"-d", mode, dir.prefix()});
        r->signal(SIGHUP);
        r->signal(SIGHUP);
        if (std::string(mode) == "-a") {
            send_from("127.0.0.42", "after a hang-up");
            send_marker();
            ASSERT_TRUE(marker_written(dir));
            EXPECT_EQ(without_stamp(record("Qln042.txt")), "Quenlink,Qln042,after a hang-up\n");
        }
        // Pending together, the hang-up comes first (the lower number).
        EXPECT_EQ(r->stop(), 0) << mode;
        if (std::string(mode) == "-a") {
            EXPECT_EQ(r->out(), "> Oeffne socket\n> beende programm\n> schliesse socket\n");
        }
    }
}

// SIGINT is not handled: the process dies of it, which wait_exit reports as the negated signal
// number.
TEST_F(ReceiverTest, OtherSignalsKeepTheirDefault) {
    auto r = start({dir.prefix()});
    r->signal(SIGINT);
    EXPECT_EQ(r->wait_exit(), -SIGINT);
}

// In the file name each '/', newline and control byte (0x01, 0x7F) becomes '_'. "../../xy" turns
// into ".._.._xy" and "a\nb/\x01\x7fcd" into "a_b___cd", while the record keeps the raw label.
TEST_F(ReceiverTest, HostileLabelStaysInsideThePrefix) {
    ASSERT_EQ(mkdir((dir / "out").c_str(), 0755), 0);
    auto r = start({"-d", dir / "out/"});
    std::string hostile = long_datagram("../../xy", ",v");
    send_from("127.0.0.42", hostile);
    std::string control = long_datagram("a\nb/\x01\x7f" "cd", ",w");
    send_from("127.0.0.43", control);
    // With out/ as the prefix, a plain datagram from .250 serves as the marker here.
    send_from("127.0.0.250", "marker-datagram-0");
    ASSERT_TRUE(eventually([&] { return file_exists(dir / "out/Qln250.txt"); }));
    EXPECT_EQ(without_stamp(read_file(dir / "out/Qln042.._.._xy.txt")),
              "Quenlink,Qln042../../xy," + hostile.substr(0, hostile.size() - 4));
    EXPECT_EQ(without_stamp(read_file(dir / "out/Qln043a_b___cd.txt")),
              "Quenlink,Qln043a\nb/\x01\x7f" "cd," + control.substr(0, control.size() - 4));
    std::vector<std::string> outside;
    for (auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
        if (entry.path().parent_path() != dir.path() + "/out") outside.push_back(entry.path());
    // Counted are the entries not directly inside out/: out/ itself and the files holding the
    // receiver's output.
    EXPECT_EQ(outside.size(), 3u) << "only out/ and the captured output files";
    EXPECT_EQ(r->stop(), 0);
}

// The link is not followed: its target keeps its text, and the write is reported as failed.
TEST_F(ReceiverTest, SymbolicLinkAtRecordPathRefused) {
    write_file(dir / "target", "keep me");
    ASSERT_EQ(symlink((dir / "target").c_str(), (dir / "Qln042.txt").c_str()), 0);
    auto r = start({"-d", dir.prefix()});
    send_from("127.0.0.42", "through the link?");
    send_marker();
    ASSERT_TRUE(marker_written(dir));
    EXPECT_EQ(read_file(dir / "target"), "keep me");
    EXPECT_EQ(r->stop(), 0);
    EXPECT_EQ(r->out(), "> Oeffne socket\nFehler: file_write Qln042.txt mit Fehler\n"
                        "> beende programm\n> schliesse socket\n");
}

// Both are refused with status 1 before any socket is opened, so stdout stays empty. A
// 26-character -t address draws an error naming the limit of 25, and an address starting with '-'
// is named in the error.
TEST_F(ReceiverTest, RefusedAddressesEndBeforeTheSocket) {
    Receiver too_long(dir, {"-d", "-t" + std::string(26, '1')});
    EXPECT_EQ(too_long.wait_exit(), 1);
    EXPECT_NE(too_long.err().find("25"), std::string::npos) << too_long.err();
    EXPECT_EQ(too_long.out(), "");
    Receiver option(dir, {"-T-e"});
    EXPECT_EQ(option.wait_exit(), 1);
    EXPECT_NE(option.err().find("-T-e"), std::string::npos) << option.err();
}

// -h and --help print the same usage, with -d changing nothing, and exit 0.
TEST_F(ReceiverTest, HelpPrintsUsage) {
    Receiver help(dir, {"--help"});
    EXPECT_EQ(help.wait_exit(), 0);
    EXPECT_EQ(help.out().rfind("Aufruf: qlfwd", 0), 0u) << help.out();
    Receiver h(dir, {"-d", "-h"});
    EXPECT_EQ(h.wait_exit(), 0);
    EXPECT_EQ(h.out(), help.out());
}

// The host's own addresses are taken again once they are a minute old.
TEST_F(ReceiverTest, NewOwnAddressKnownWithinAMinute) {
    // The receiver's clock, not the test, is put a minute ahead.
    std::string shift = dir / "clock-shift";
    // The file holds the number of seconds the receiver's clock is shifted; 0 means none for now.
    write_file(shift, "0");
    Options options;
    // The ASAN option lets the preloaded library come before the sanitizer's runtime.
    options.env = {"LD_PRELOAD=" FAILING_WRITES_LIBRARY, "QLFWD_CLOCK_SHIFT=" + shift,
                   "ASAN_OPTIONS=verify_asan_link_order=0"};
    auto r = start({"-d", dir.prefix()}, options);
    send_from("127.0.0.42", "the list is taken");
    ASSERT_TRUE(eventually([&] { return file_exists(dir / "Qln042.txt"); }));
    // The new address lies outside the list taken at the first datagram, so its datagrams still
    // count as foreign, and their file is named by its last byte, 005.
    ASSERT_EQ(system("ip addr add 10.77.0.5/32 dev lo"), 0);
    send_from("10.77.0.5", "not yet known!!");
    ASSERT_TRUE(eventually([&] { return file_exists(dir / "Qln005.txt"); }));
    // At 59 seconds the list is not yet a minute old and is not taken again; at 61 it is.
    write_file(shift, "59");
    send_from("10.77.0.5", "a minute is not over");
    ASSERT_TRUE(eventually([&] { return read_file(dir / "Qln005.txt").ends_with("a minute is not over"); }));
    write_file(shift, "61");
    send_from("10.77.0.5", "now known as own");
    EXPECT_TRUE(eventually([&] { return r->out().ends_with("Fehler: Paket von mir selbst\n"); })) << r->out();
    EXPECT_EQ(without_stamp(record("Qln005.txt")), "Quenlink,Qln005,a minute is not over");
    EXPECT_EQ(r->stop(), 0);
}

// The 1.1 s pause puts the two records in different seconds. The zero-padded fixed-width stamps,
// year first, compare as strings in time order.
TEST_F(ReceiverTest, StampFollowsTheClock) {
    auto r = start({"-a", dir.prefix()});
    send_from("127.0.0.42", "first of two lines");
    ASSERT_TRUE(eventually([&] { return file_exists(dir / "Qln042.txt"); }));
    std::this_thread::sleep_for(1100ms);
    send_from("127.0.0.42", "second, a second later");
    ASSERT_TRUE(eventually([&] {
        std::string all = record("Qln042.txt");
        return std::count(all.begin(), all.end(), '\n') == 2;
    }));
    std::string all = record("Qln042.txt");
    std::string first = all.substr(0, 19), second = all.substr(all.find('\n') + 1, 19);
    EXPECT_LT(first, second) << all;
    EXPECT_EQ(unstamp(all), "STAMP,Quenlink,Qln042,first of two lines\nSTAMP,Quenlink,Qln042,second, a second later\n");
    EXPECT_EQ(r->stop(), 0);
}
