#include "common/text.hpp"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

namespace ql {
namespace {

// Every digit count and each side of every power of ten, and every nibble in
// every place, against the library's own writing.
TEST(Text, DecimalsAndHexAsTheLibraryWritesThem) {
    std::vector<unsigned long long> values{0, 1, 9, 1765432109ull, 0x0123456789abcdefull, 0xfedcba9876543210ull,
                                           18446744073709551615ull};
    for (unsigned long long p = 10; p <= 18446744073709551615ull / 10; p *= 10) values.insert(values.end(), {p - 1, p, p + 1});
    values.push_back(10000000000000000000ull);
    for (unsigned long long v : values) {
        char out[32];
        EXPECT_EQ(std::string(out, put_decimal(out, v)), std::to_string(v));
        for (std::uint64_t h : {static_cast<std::uint64_t>(v), ~static_cast<std::uint64_t>(v)}) {
            char hex[17];
            std::snprintf(hex, sizeof hex, "%016" PRIx64, h);
            EXPECT_EQ(std::string(out, put_hex64(out, h)), hex);
        }
    }
}

}  // namespace
}  // namespace ql
