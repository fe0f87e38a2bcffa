// The instrument's wire protocol: every command byte and token, named once,
// and the pure functions that build requests and check and decode replies.
// Nothing here touches the port or the library's state.
#pragma once

#include <cstdint>

namespace q417::protocol {

// ---- bytes that start an exchange ----
constexpr int kSync = 0;  // wake-up, alone; answered by kSyncAnswer in sign-on
constexpr int kSyncAnswer = 3;
constexpr int kSpeedCode = 136;         // alone, then the speed code alone; the code is echoed
constexpr int kChannel = 1;             // packet (1, channel x 16)
constexpr int kDigitalOut = 2;          // packet (2, low byte of digOut)
constexpr int kDacLow = 8;              // packet (8, low byte of the output count)
constexpr int kDacHigh = 9;             // packet (9, bits 8..13, plus 128 for output 2)
constexpr int kDigitalIn = 128;         // packet (128, 76): 128, input byte
constexpr int kDigitalInChecked = 142;  // packet (142, 76): 142, input byte, check byte
constexpr int kDigitalInData = 76;
constexpr int kConversion = 129;  // packet (129, 1): 129, wordCnt data bytes
constexpr int kConversionData = 1;
constexpr int kModeReload = 132;  // packet (132, 0): 132, two mode packets, 3-byte echo
constexpr int kVersion = 134;     // packet (134, 1): 134, version byte
constexpr int kVersionData = 1;
constexpr int kCheckSum = 135;  // packet (135, 0): 135, check byte
constexpr int kStop = 138;      // packet (138, 0): stops a scan; echoed after the last record
// Scan starts, echoed. 140 and 141 add one byte to every record; 137 and
// 140 mark the first record as the one that may be late.
constexpr int kScanFirstMarked = 137;
constexpr int kScan = 139;
constexpr int kScanExtraFirstMarked = 140;
constexpr int kScanExtra = 141;

// Input channels of the calibration.
constexpr int kZeroChannel = 7;
constexpr int kReferenceChannel = 6;
constexpr double kReferenceMillivolts = 5000.0;

constexpr int channel_code(int channel) {
    return channel * 16;
}

// ---- packets ----

// The frame of a command packet: first, second, (first + second) mod 256,
// each the low 8 bits of the value given.
struct Frame {
    uint8_t b[3];
};
constexpr Frame make_frame(int first, int second) {
    const auto a = static_cast<uint8_t>(first & 0xFF);
    const auto c = static_cast<uint8_t>(second & 0xFF);
    return Frame{{a, c, static_cast<uint8_t>((a + c) & 0xFF)}};
}

// ---- reply checks and decoders ----

// An echo matches only the whole value sent: a token above 255 went out as
// its low byte and can never be echoed back.
constexpr bool echo_matches(uint8_t echo, int32_t sent) {
    return echo == sent;
}

// Little-endian count from a reading's data bytes (wordCnt 2 or 3 of them).
constexpr int32_t decode_count(const uint8_t* bytes, int wordCnt) {
    int32_t count = bytes[0] + bytes[1] * 256;
    if (wordCnt == 3) count += bytes[2] * 65536;
    return count;
}

// The check byte of a checked digital-input reply: 142 plus the input byte.
constexpr bool digital_in_check_ok(uint8_t input, uint8_t check) {
    return check == static_cast<uint8_t>(kDigitalInChecked + input);
}

// The mode echo of a sign-on: each byte equals the whole register field
// (a field beyond 8 bits never matches although its low byte went out).
constexpr bool mode_echo_ok(const uint8_t* echo, int modeRegHi, int modeRegMid, int convCycles) {
    return echo[0] == modeRegHi && echo[1] == modeRegMid && echo[2] == convCycles;
}

// The mode echo of a reload: only the low five bits of the first byte count.
constexpr bool reload_echo_ok(const uint8_t* echo, uint8_t hi, uint8_t mid, uint8_t cycles) {
    return (echo[0] & 0x1F) == (hi & 0x1F) && echo[1] == mid && echo[2] == cycles;
}

// The instrument's check byte is the sum of every byte it sent since the
// last reset, its echo included; the host's running sum at that point also
// holds the check byte itself, so the two agree when the sum is twice it.
constexpr bool check_byte_agrees(uint8_t runningSum, uint8_t checkByte) {
    return runningSum == static_cast<uint8_t>(2 * checkByte);
}

}  // namespace q417::protocol
