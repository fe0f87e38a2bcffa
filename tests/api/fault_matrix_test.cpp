// The fault matrix: every fault of the line, of the adapter or of a previous
// host that the virtual instrument can play, crossed with every operation a
// host runs. Each case is its own test process and checks that the operation
//   - answers with its documented status: the one the fault decides, or the
//     documented set where noise makes the outcome random;
//   - returns within its documented time limit;
//   - leaves the record as it was where a failure has to;
//   - reports no reading that the instrument did not send for that request
//     (checked against the instrument's trace of both directions);
// and that once the fault has cleared a fresh sign-on and a reading work.
//
// The line runs at its real speed (pacing on), with the shortest settings:
// an average of one or two readings and a scan interval of 1/60 s. The
// bytes reach the host as they leave the line; the sign-on and the
// operations that meet the scan stream run once more behind the adapter
// most hosts have, which hands them on in bunches every 16 ms.
#include "fault_matrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <tuple>

namespace q417test::fault_matrix {

namespace {

// Expected statuses. A single value is what the fault decides; a set is the
// documented set of a fault whose timing is random (garbage, a flood). The
// per-reply faults bend the replies the operation waits for; an operation
// that waits for none (SetChanCode, SetDigOut, ChangeAnalogOutput) is not
// touched by them. SignOn's replies: the speed-code echo (wrong, cut to
// nothing), its calibration's readings (cut after the echo), the mode echo
// (late). A one-byte reply (scan echoes, the echo test) is whole when cut
// after its first byte. A scan start whose echo is cut to nothing still
// starts the stream, and its first record comes where the echo would have:
// a wrong echo (1). Drain's status is that of the last GetOneScan.
struct Row {
    Op op;
    std::array<Statuses, kFaultCount> expect;
};
// clang-format off
const Row kTable[] = {
    //                       silent wrong cut@1 cut@0 late  garbage          flood            hang-up dead host
    {Op::SignOn,             {{{1}, {1}, {2}, {1}, {1}, {0, 1, 2, 4},    {0},             {1}, {0}}}},
    {Op::Reading,            {{{1}, {1}, {1}, {1}, {1}, {0, 1},          {0, 1},          {1}, {0}}}},
    {Op::ReadingAfterClear,  {{{1}, {1}, {1}, {1}, {1}, {0, 1},          {0, 1},          {1}, {0}}}},
    {Op::SysCal,             {{{2}, {2}, {2}, {2}, {2}, {0, 1, 2, 4},    {0, 1, 2, 4},    {2}, {0}}}},
    {Op::OffsetCal,          {{{1}, {1}, {1}, {1}, {1}, {0, 1},          {0, 1},          {1}, {0}}}},
    {Op::FullScaleCal,       {{{2}, {2}, {2}, {2}, {2}, {0, 1, 2, 4},    {0, 1, 2, 4},    {2}, {0}}}},
    {Op::StartScan,          {{{2}, {1}, {0}, {1}, {2}, {0, 1, 2},       {0, 1, 2},       {2}, {0}}}},
    {Op::Drain,              {{{1}, {0}, {1}, {1}, {1}, {0},             {0},             {1}, {0}}}},
    {Op::StopScan,           {{{1}, {1}, {0}, {1}, {1}, {0, 1},          {0},             {1}, {0}}}},
    {Op::SetChanCode,        {{{0}, {0}, {0}, {0}, {0}, {0},             {0},             {1}, {0}}}},
    {Op::SetDigOut,          {{{0}, {0}, {0}, {0}, {0}, {0},             {0},             {1}, {0}}}},
    {Op::GetDigIn128,        {{{3}, {2}, {3}, {3}, {3}, {0, 2, 3},       {0, 2, 3},       {3}, {0}}}},
    {Op::GetDigIn142,        {{{3}, {2}, {3}, {3}, {3}, {0, 1, 2, 3},    {0, 1, 2, 3},    {3}, {0}}}},
    {Op::ChangeAnalogOutput, {{{0}, {0}, {0}, {0}, {0}, {0},             {0},             {0}, {0}}}},
    {Op::GetVer,             {{{3}, {2}, {1}, {3}, {3}, {0, 1, 2, 3},    {0, 1, 2, 3},    {3}, {0}}}},
    {Op::GetCheckSum,        {{{3}, {2}, {3}, {3}, {3}, {0, 1, 2, 3},    {0, 1, 2, 3},    {3}, {0}}}},
    {Op::SendADMode,         {{{4}, {3}, {2}, {4}, {4}, {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}, {4}, {0}}}},
    {Op::EchoTest,           {{{2}, {1}, {0}, {2}, {2}, {0, 1, 2},       {0, 1, 2},       {2}, {0}}}},
};
// clang-format on
// Behind a latency timer of 16 ms the records of the shortest interval reach
// the host in bunches, and no silence between two of them can be proven:
// the reader counts records off the stream from its start. Where that
// changes what the host can tell, the status does:
//   CutAfterEcho_DrainScan: the one byte left of each record is no record on
//     a prompt line (the silence after it shows it short, and no record
//     comes: 1); counted off, three of them make a reading (0).
struct AdapterRow {
    Op op;
    Fault fault;
    Statuses expect;
};
const AdapterRow kBehindALatencyTimer[] = {
    {Op::Drain, Fault::CutAfterEcho, {0}},
};

// Two cases fail against the library as it stands, on what it does beside
// the status:
//   LateReply_SysCal: the zero-input reply that comes after OffsetCal gave
//     up lands while FullScaleCal's first request waits, and is taken as
//     that request's answer (lastCount and the average get it).
//   Flood_SendADMode: the instrument, still waiting for the two mode packets
//     of a reload whose echo was lost, takes the next sign-on's stop packet
//     for one of them; the stream goes on through that sign-on.

TEST_P(FaultMatrix, Holds) {
    const Statuses* expected = nullptr;
    for (const Row& r : kTable)
        if (r.op == op()) expected = &r.expect[static_cast<size_t>(fault())];
    if (behindAnAdapter()) {
        for (const AdapterRow& r : kBehindALatencyTimer)
            if (r.op == op() && r.fault == fault()) expected = &r.expect;
    }
    ASSERT_NE(expected, nullptr);

    rec.scanInterval = kScanIntervalS;
    signOn();
    if (HasFatalFailure()) return;
    // 1/60 s is the shortest interval the instrument takes at these settings.
    double requested = kScanIntervalS, longest = 0, shortest = 0;
    ASSERT_EQ(lib.CheckScanTime(&requested, &longest, &shortest), 0);
    EXPECT_DOUBLE_EQ(requested, shortest);
    if (fault() == Fault::HostDied) {
        hostDiesMidScan();
        if (HasFatalFailure()) return;
        if (op() != Op::SignOn) timedSignOn("the new host's sign-on");
    }
    if (HasFatalFailure()) return;
    prepare();
    if (HasFatalFailure()) return;
    std::fill(std::begin(advice), std::end(advice), '\0');
    const DeviceParams before = rec;
    const uint64_t seq = lastSeq();
    applyFault();
    if (HasFatalFailure()) return;

    std::vector<int32_t> drained;
    const auto start = std::chrono::steady_clock::now();
    const int status = run(&drained);
    const int64_t ms = elapsed_ms(start);

    EXPECT_NE(std::find(expected->begin(), expected->end(), status), expected->end())
        << "status " << status;
    if (op() != Op::Drain) {
        const double limit = fault() == Fault::HangUp ? hungUpLimitMs(op()) : limitMs(op());
        EXPECT_LE(ms, withMargin(limit)) << "the documented limit is " << limit << " ms";
    }
    // Everything the operation had sent or been sent has been traced by now,
    // except a reply the fault holds back.
    const auto trace = sim().trace();
    checkEffects(status, trace, seq, before, drained);
    recover(status, before);
    if (HasFailure()) {
        std::fprintf(stderr, "The line from the call on (> host to instrument, < back):\n%s",
                     traceText(sim().trace(), seq).c_str());
    }
}

std::string caseName(
    const ::testing::TestParamInfo<std::tuple<Fault, Op, q417sim::Delivery>>& info) {
    return std::string(faultName(std::get<0>(info.param))) + "_" + opName(std::get<1>(info.param));
}

const auto kEveryFault = ::testing::Values(Fault::Silent, Fault::WrongEcho, Fault::CutAfterEcho,
                                           Fault::CutToNothing, Fault::LateReply, Fault::Garbage,
                                           Fault::Flood, Fault::HangUp, Fault::HostDied);

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultMatrix,
    ::testing::Combine(kEveryFault,
                       ::testing::Values(Op::SignOn, Op::Reading, Op::ReadingAfterClear, Op::SysCal,
                                         Op::OffsetCal, Op::FullScaleCal, Op::StartScan, Op::Drain,
                                         Op::StopScan, Op::SetChanCode, Op::SetDigOut,
                                         Op::GetDigIn128, Op::GetDigIn142, Op::ChangeAnalogOutput,
                                         Op::GetVer, Op::GetCheckSum, Op::SendADMode, Op::EchoTest),
                       ::testing::Values(q417sim::Delivery::passThrough())),
    caseName);

// The operations that meet the scan stream, and the sign-on, behind the
// adapter most hosts have: bytes in bunches every 16 ms.
INSTANTIATE_TEST_SUITE_P(LatencyTimer16ms, FaultMatrix,
                         ::testing::Combine(kEveryFault,
                                            ::testing::Values(Op::SignOn, Op::StartScan, Op::Drain,
                                                              Op::StopScan),
                                            ::testing::Values(q417sim::Delivery::latencyTimer(16))),
                         caseName);

}  // namespace
}  // namespace q417test::fault_matrix
