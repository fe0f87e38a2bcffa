/*
 * Pins the byte layout of DeviceParams, then tests how a record is registered and how its fields
 * are range-checked. The offsets and the size are compile-time assertions, so a moved field stops
 * the build before a test can run. At run time the size seen by C is compared with the one seen
 * here. Registration goes through SetPtrs into the shared q417::state, which has to be reset
 * before its empty state can be checked.
 */
#include <gtest/gtest.h>

#include <cstddef>

#include "link_internal.h"

// The function is compiled as C, so without C linkage here the linker would look for a mangled C++
// name and fail.
extern "C" size_t q417_c_record_size(void);

#define FIELD_AT(field, offset) static_assert(offsetof(DeviceParams, field) == offset, #field)
FIELD_AT(comPort, 0);
// The field starts at 4 and the next one at 12, so it has eight bytes at an offset that is not a
// multiple of eight. A packing change that aligned it to 8 would shift what follows and fail here.
FIELD_AT(scanInterval, 4);
FIELD_AT(numChannels, 12);
FIELD_AT(tScan, 14);
FIELD_AT(scanChan, 16);
FIELD_AT(lastDigInp, 18);
FIELD_AT(version, 20);
FIELD_AT(pollChan, 22);
FIELD_AT(subSample, 24);
FIELD_AT(lastCount, 28);
FIELD_AT(digOut, 32);
FIELD_AT(wordCnt, 36);
FIELD_AT(scanStatus, 40);
FIELD_AT(spareA, 44);
FIELD_AT(spareB, 48);
FIELD_AT(divideBy, 50);
FIELD_AT(gain, 52);
FIELD_AT(convRate, 60);
FIELD_AT(convCycles, 64);
FIELD_AT(modeRegLo, 66);
FIELD_AT(modeRegMid, 68);
FIELD_AT(modeRegHi, 70);
FIELD_AT(baudCode, 72);
FIELD_AT(dac1volts, 76);
FIELD_AT(dac2volts, 80);
FIELD_AT(dacEnable, 84);
FIELD_AT(rateReload, 88);
FIELD_AT(echoCount, 92);
FIELD_AT(offsetCount, 96);
FIELD_AT(avgCount, 100);
FIELD_AT(pollMode, 104);
FIELD_AT(inQueueSize, 108);
FIELD_AT(adModeMid, 112);
FIELD_AT(spareC, 116);
FIELD_AT(rangeBits, 120);
FIELD_AT(intervalLo, 128);
FIELD_AT(intervalMid, 129);
FIELD_AT(intervalHi, 130);
FIELD_AT(syncTries, 132);
FIELD_AT(ChanChgFlg, 136);
FIELD_AT(millivolts, 140);
// The offsets can't show a field added after millivolts or a change in the padding at the end; the
// total size does.
static_assert(sizeof(DeviceParams) == 148);

TEST(Record, CAndCppAgreeOnTheLayout) {
    EXPECT_EQ(q417_c_record_size(), sizeof(DeviceParams));
}

// The state holds the address given to SetPtrs and not a copy, so a registered record has to stay
// alive for as long as the state is used.
TEST(Record, SetPtrsRegistersAndRefusesNull) {
    DeviceParams a{}, b{};
    char advice[32];
    q417::reset_link_state();  // whatever a test that ran before registered
    // A refused call leaves the record pointer null even though a usable advice buffer came with
    // it.
    EXPECT_EQ(SetPtrs(nullptr, 0, advice), 0);
    EXPECT_EQ(q417::state.rec, nullptr);
    EXPECT_EQ(SetPtrs(&a, 7, advice), 1);
    EXPECT_EQ(q417::state.rec, &a);
    EXPECT_EQ(q417::state.adviceBuffer, advice);
    // A null record later keeps the earlier registration.
    EXPECT_EQ(SetPtrs(nullptr, 0, nullptr), 0);
    EXPECT_EQ(q417::state.rec, &a);
    // An accepted call replaces both pointers, so a null buffer clears the one registered before.
    EXPECT_EQ(SetPtrs(&b, 0, nullptr), 1);
    EXPECT_EQ(q417::state.rec, &b);
    EXPECT_EQ(q417::state.adviceBuffer, nullptr);
}

TEST(Record, RangeChecks) {
    // Zeroed fields already pass for comPort and baudCode. wordCnt and avgCount have to be set,
    // because 0 is out of range for both.
    DeviceParams r{};
    r.wordCnt = 3;
    r.avgCount = 1;
    r.pollMode = 1;
    EXPECT_TRUE(q417::comport_ok(r) && q417::baudcode_ok(r) && q417::wordcnt_ok(r) &&
                q417::avgcount_ok(r) && q417::pollmode_ok(r));
    struct Case {
        void (*spoil)(DeviceParams&);
        bool (*check)(const DeviceParams&);
    };
    const Case cases[] = {
        {[](DeviceParams& p) { p.comPort = 16; }, q417::comport_ok},
        {[](DeviceParams& p) { p.comPort = -1; }, q417::comport_ok},
        {[](DeviceParams& p) { p.baudCode = 6; }, q417::baudcode_ok},
        {[](DeviceParams& p) { p.baudCode = -1; }, q417::baudcode_ok},
        {[](DeviceParams& p) { p.wordCnt = 4; }, q417::wordcnt_ok},
        {[](DeviceParams& p) { p.wordCnt = 0; }, q417::wordcnt_ok},
        {[](DeviceParams& p) { p.avgCount = 0; }, q417::avgcount_ok},
        {[](DeviceParams& p) { p.avgCount = 103; }, q417::avgcount_ok},
        {[](DeviceParams& p) { p.pollMode = 2; }, q417::pollmode_ok},
    };
    for (const Case& c : cases) {
        // Each case spoils a fresh copy of the valid record, so a refusal can come from that one
        // field alone.
        DeviceParams bad = r;
        c.spoil(bad);
        EXPECT_FALSE(c.check(bad));
    }
    // These are the accepted limits: the highest port, baud code and average count, with the
    // lowest word count and poll mode.
    DeviceParams edge = r;
    edge.comPort = 15;
    edge.baudCode = 5;
    edge.wordCnt = 2;
    edge.avgCount = 102;
    edge.pollMode = 0;
    EXPECT_TRUE(q417::comport_ok(edge) && q417::baudcode_ok(edge) && q417::wordcnt_ok(edge) &&
                q417::avgcount_ok(edge) && q417::pollmode_ok(edge));
}

// A calibration takes its readings by wordCnt and sums avgCount of them; it
// does not care about the port or the mode.
TEST(Record, CalibrationFieldCheck) {
    const struct {
        int16_t wordCnt;
        int32_t avgCount;
        int16_t comPort, pollMode;
        bool ok;
    } cases[] = {
        {3, 1, 0, 1, true},  {2, 102, 0, 1, true}, {3, 4, 16, 5, true},   {4, 1, 0, 1, false},
        {1, 1, 0, 1, false}, {3, 0, 0, 1, false},  {3, 103, 0, 1, false}, {0, 0, 0, 1, false},
    };
    for (const auto& c : cases) {
        DeviceParams r{};
        r.wordCnt = c.wordCnt;
        r.avgCount = c.avgCount;
        r.comPort = c.comPort;
        r.pollMode = c.pollMode;
        EXPECT_EQ(q417::calibration_fields_ok(r), c.ok) << c.wordCnt << " " << c.avgCount;
    }
}
