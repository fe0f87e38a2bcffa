// The wire format's pure functions, one table each.
#include "protocol.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace q417::protocol;

// The arguments are ints, and the frame keeps the low byte of each, followed by the sum of those
// two bytes modulo 256. So 200 and 100 give 300 - 256 = 44, and -1 becomes 0xFF, which with 1
// wraps to 0.
TEST(Protocol, FrameCarriesLowBytesAndTheirSum) {
    const struct {
        int first, second;
        uint8_t b0, b1, sum;
    } cases[] = {
        {200, 100, 200, 100, 44},
        {129, 1, 129, 1, 130},
        {0, 0, 0, 0, 0},
        {255, 255, 255, 255, 254},
        {0x1A5, 0x102, 0xA5, 0x02, 0xA7},
        {-1, 1, 0xFF, 1, 0},
    };
    for (const auto& c : cases) {
        const Frame f = make_frame(c.first, c.second);
        EXPECT_EQ(f.b[0], c.b0) << c.first << "," << c.second;
        EXPECT_EQ(f.b[1], c.b1) << c.first << "," << c.second;
        EXPECT_EQ(f.b[2], c.sum) << c.first << "," << c.second;
    }
}

// The echo is one byte but is compared with the full 32-bit value, so a value outside 0 to 255
// can't match even when its low byte does: 300 has low byte 44 and 395 has low byte 139, and both
// are refused.
TEST(Protocol, EchoMatchesOnlyTheWholeValueSent) {
    const struct {
        uint8_t echo;
        int32_t sent;
        bool match;
    } cases[] = {
        {139, 139, true}, {129, 129, true}, {0, 0, true},      {138, 139, false},
        {44, 300, false}, {255, -1, false}, {139, 395, false},
    };
    for (const auto& c : cases) EXPECT_EQ(echo_matches(c.echo, c.sent), c.match) << c.sent;
}

// With wordCnt 2 the third byte is ignored: 0x34 0x12 0x05 decodes to 4660, but to 5 * 65536 +
// 4660 = 332340 with wordCnt 3. The top bit is not a sign, so 0x64 0x00 0x80 is 8388708 and not a
// negative count.
TEST(Protocol, CountsAreLittleEndianInTwoOrThreeBytes) {
    const struct {
        std::vector<uint8_t> bytes;
        int wordCnt;
        int32_t count;
    } cases[] = {
        {{0x34, 0x12, 0x00}, 3, 4660},    {{0xFF, 0xFF, 0xFF}, 3, 16777215},
        {{0x34, 0x12, 0x05}, 3, 332340},  {{0x34, 0x12, 0x05}, 2, 4660},
        {{0x00, 0x00, 0x00}, 3, 0},       {{0xFF, 0xFF, 0x7F}, 2, 65535},
        {{0x64, 0x00, 0x80}, 3, 8388708},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_count(c.bytes.data(), c.wordCnt), c.count) << c.count;
    }
}

// The expected check byte is 142 plus the input, modulo 256: 200 gives 342 - 256 = 86. Inputs 113
// and 114 sit on either side of the wrap, at 255 and 0.
TEST(Protocol, DigitalInputCheckByteIsTheTokenPlusTheInput) {
    const struct {
        uint8_t input, check;
        bool ok;
    } cases[] = {
        {200, 86, true},  {16, 158, true}, {16, 159, false},  {0, 142, true},
        {113, 255, true}, {114, 0, true},  {114, 255, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(digital_in_check_ok(c.input, c.check), c.ok)
            << int(c.input) << " " << int(c.check);
    }
}

// All eight bits of the first byte count here, so 0xE1 does not pass for 0x21. The expected fields
// are ints and are not cut to a byte: 300 is refused although its low byte is 0x2C.
TEST(Protocol, SignOnModeEchoComparesWholeFields) {
    const struct {
        std::vector<uint8_t> echo;
        int hi, mid, cycles;
        bool ok;
    } cases[] = {
        {{0, 128, 2}, 0, 128, 2, true},        {{0, 128, 3}, 0, 128, 2, false},
        {{1, 128, 2}, 0, 128, 2, false},       {{0, 0, 2}, 0, 128, 2, false},
        {{0x21, 128, 2}, 0x21, 128, 2, true},  {{0x2C, 128, 2}, 300, 128, 2, false},
        {{0xE1, 128, 2}, 0x21, 128, 2, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mode_echo_ok(c.echo.data(), c.hi, c.mid, c.cycles), c.ok)
            << int(c.echo[0]) << " " << c.hi;
    }
}

// Masking with 0x1F drops the top three bits of the first byte on both sides, so 0xE1, 0x01 and
// 0x21 all compare as 1, while 0x22 gives 2. The other two bytes must still match in full.
TEST(Protocol, ReloadEchoComparesTheLowFiveBitsOfTheFirstByte) {
    const struct {
        std::vector<uint8_t> echo;
        uint8_t hi, mid, cycles;
        bool ok;
    } cases[] = {
        {{0xE1, 128, 2}, 0x21, 128, 2, true},  {{0x22, 128, 2}, 0x21, 128, 2, false},
        {{0x01, 128, 2}, 0x21, 128, 2, true},  {{0x21, 129, 2}, 0x21, 128, 2, false},
        {{0x21, 128, 3}, 0x21, 128, 2, false}, {{0x1F, 0, 0}, 0xFF, 0, 0, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(reload_echo_ok(c.echo.data(), c.hi, c.mid, c.cycles), c.ok)
            << int(c.echo[0]) << " " << int(c.hi);
    }
}

// Doubling modulo 256 loses the top bit of the check byte, so 1 and 129 both agree with a sum of
// 2. An odd sum can't agree with any check byte.
TEST(Protocol, CheckByteAgreesWhenTheSumIsTwiceIt) {
    // The running sum already holds the check byte itself.
    const struct {
        uint8_t runningSum, checkByte;
        bool ok;
    } cases[] = {
        {14, 135, true},  // 135, 135 after another check: 270 mod 256
        {166, 83, true},  // 129, 0x34, 0x12, 0x05, 135, 83
        {166, 84, false}, {0, 0, true}, {0, 128, true}, {2, 1, true}, {2, 129, true}, {3, 1, false},
    };
    for (const auto& c : cases) {
        // The casts to int make a failure print numbers; a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(check_byte_agrees(c.runningSum, c.checkByte), c.ok)
            << int(c.runningSum) << " " << int(c.checkByte);
    }
}

}  // namespace
