// Registration, refused record fields, the port vanishing and coming back,
// and the unload of the library.
#include <thread>

#include "lib_fixture.h"

namespace q417test {
namespace {

using Dir = q417sim::TracePacket::Dir;

// Exercises the library's entry points against the virtual instrument and judges each by its
// status, its run time and what reached the line or the record. The library works on the
// registered record itself, so a test that writes a field of rec changes the next call without
// registering again. SetUp has already bound port 0 and the record; a test that needs a library
// without them unloads and reloads it. The unplug tests reach the port through a link instead,
// hang up the instrument at a chosen moment, and end with a sign-on that proves recovery.
class LifecycleTest : public ApiTest {
  protected:
    // Every status-returning operation, in a fixed order.
    std::vector<int> allStatuses() {
        double a = 1.0, b = 0, c = 0;
        // A braced list is evaluated left to right, so the calls run in the order written and each
        // status keeps its position for the comparison in the test below.
        return {lib.SignOn(0, 1),
                lib.GetOneScan(),
                lib.GetVoltage(),
                lib.GetConversion(),
                lib.ClearVoltageArray(),
                lib.SysCal(),
                lib.OffsetCal(),
                lib.FullScaleCal(),
                lib.StartScanning(139, 0),
                lib.StopScanning(),
                lib.GetNumScansInBuffer(),
                lib.CheckScanTime(&a, &b, &c),
                lib.SetChanCode(),
                lib.SetDigOut(),
                lib.GetDigIn(128),
                lib.ChangeAnalogOutput(1),
                lib.GetVer(),
                lib.GetCheckSum(),
                lib.SendADMode(),
                lib.EchoTest()};
    }
};

TEST_F(LifecycleTest, WithoutARecordEveryOperationFailsAndTouchesNothing) {
    // SetUp registered a record; only a reload gets rid of it. The port path is then bound again,
    // so the missing record is the one thing left to refuse.
    ASSERT_TRUE(lib.unload());
    ASSERT_TRUE(lib.load());
    ASSERT_EQ(lib.SetPortDevice(0, sim().slavePath().c_str()), 0);
    EXPECT_EQ(lib.SetPtrs(nullptr, 0, advice), 0);
    const auto start = std::chrono::steady_clock::now();
    // Matched by position with allStatuses, since failure codes differ between operations: the
    // sixth entry, 2, is SysCal, the eleventh, -1, is GetNumScansInBuffer, and the nineteenth, 4,
    // is SendADMode.
    const std::vector<int> expected = {1, 1, 1, 1, 1, 2, 1, 2, 2, 1, -1, 1, 1, 1, 3, 1, 3, 3, 4, 2};
    EXPECT_EQ(allStatuses(), expected);
    // These three return nothing, so they are judged only by the checks below: no time spent, no
    // port opened, no byte sent, no log.
    lib.Gconv();
    lib.RemFromBuffer(1);
    lib.CloseDevice();
    EXPECT_LT(elapsed_ms(start), 1000);
    EXPECT_EQ(sim().state().hostOpens, 0u);
    EXPECT_TRUE(sim().hostBytes().empty());
    EXPECT_FALSE(debugExists());
    EXPECT_STREQ(advice, "");
}

TEST_F(LifecycleTest, SecondRegistrationRedirectsEveryLaterCall) {
    signOn();
    DeviceParams second = rec;
    // The two records get different versions, 1 here and 2 in rec, so that the instrument's 0x33
    // shows which record GetVer wrote to.
    second.version = 1;
    sim().setVersion(0x33);
    ASSERT_EQ(lib.SetPtrs(&second, 0, nullptr), 1);
    rec.version = 2;
    EXPECT_EQ(lib.GetVer(), 0);
    EXPECT_EQ(second.version, 0x33);
    EXPECT_EQ(rec.version, 2);
    // A null record is refused and leaves the registration alone.
    EXPECT_EQ(lib.SetPtrs(nullptr, 0, nullptr), 0);
    // A new version value is needed here: with 0x33 again, a GetVer that stored nothing would
    // still pass.
    sim().setVersion(0x34);
    EXPECT_EQ(lib.GetVer(), 0);
    EXPECT_EQ(second.version, 0x34);
}

// One way to break the record. The name becomes the last part of the test's name, so it must be
// unique and made of letters, digits or underscores.
struct BadField {
    const char* name;
    std::function<void(DeviceParams&)> spoil;
};

// Takes WithParamInterface rather than TestWithParam because LifecycleTest already derives from
// the Test class, and a fixture may have only one such base.
class RefusedField : public LifecycleTest, public ::testing::WithParamInterface<BadField> {};

TEST_P(RefusedField, SignOnRefusesWithoutOpeningAnything) {
    GetParam().spoil(rec);
    // The copy is taken after spoiling, so the byte comparison covers the whole record and shows
    // that the refusal neither repaired nor altered a field.
    const DeviceParams before = rec;
    // Level 1 would create debug.txt, so its absence shows that the fields are checked before the
    // log is opened.
    EXPECT_EQ(lib.SignOn(0, 1), 1);
    EXPECT_EQ(std::memcmp(&before, &rec, sizeof rec), 0);
    EXPECT_EQ(sim().state().hostOpens, 0u);
    EXPECT_FALSE(debugExists());
}

INSTANTIATE_TEST_SUITE_P(
    Fields, RefusedField,
    ::testing::Values(BadField{"comPort16", [](DeviceParams& r) { r.comPort = 16; }},
                      BadField{"comPortNegative", [](DeviceParams& r) { r.comPort = -1; }},
                      BadField{"baudCode6", [](DeviceParams& r) { r.baudCode = 6; }},
                      BadField{"baudCodeNegative", [](DeviceParams& r) { r.baudCode = -1; }},
                      BadField{"wordCnt4", [](DeviceParams& r) { r.wordCnt = 4; }},
                      BadField{"wordCnt0", [](DeviceParams& r) { r.wordCnt = 0; }},
                      BadField{"avgCount0", [](DeviceParams& r) { r.avgCount = 0; }},
                      BadField{"avgCount103", [](DeviceParams& r) { r.avgCount = 103; }},
                      BadField{"pollMode2", [](DeviceParams& r) { r.pollMode = 2; }}),
    [](const ::testing::TestParamInfo<BadField>& info) { return std::string(info.param.name); });

// Signs on once with a good record, then spoils one field at a time and runs the operations listed
// for that field. The port is open throughout, so a refusal can't be put down to a missing port.
TEST_F(LifecycleTest, OperationsRefuseFieldsTheyWouldIndexWith) {
    signOn();
    double a = 1.0, b = 0, d = 0;
    struct Refusal {
        const char* op;
        std::function<int()> call;
        int status;
    };
    // Refusals shared by several cases are named once here. The lambdas capture locals by
    // reference, so the table must not outlive this test body.
    const Refusal signOnCall{"SignOn", [&] { return lib.SignOn(0, 0); }, 1};
    const Refusal getVoltage{"GetVoltage", [&] { return lib.GetVoltage(); }, 1};
    const Refusal getConversion{"GetConversion", [&] { return lib.GetConversion(); }, 1};
    const Refusal sysCal{"SysCal", [&] { return lib.SysCal(); }, 2};
    const Refusal offsetCal{"OffsetCal", [&] { return lib.OffsetCal(); }, 1};
    const Refusal fullScaleCal{"FullScaleCal", [&] { return lib.FullScaleCal(); }, 2};
    const Refusal checkScanTime{"CheckScanTime", [&] { return lib.CheckScanTime(&a, &b, &d); }, 1};
    const struct {
        const char* field;
        std::function<void(DeviceParams&)> spoil;
        std::vector<Refusal> refusals;
    } cases[] = {
        {"wordCnt",
         [](DeviceParams& r) { r.wordCnt = 300; },
         {signOnCall,
          getVoltage,
          getConversion,
          sysCal,
          offsetCal,
          fullScaleCal,
          checkScanTime,
          {"GetOneScan", [&] { return lib.GetOneScan(); }, 1},
          {"StartScanning", [&] { return lib.StartScanning(139, 0); }, 2},
          {"GetNumScansInBuffer", [&] { return lib.GetNumScansInBuffer(); }, -1}}},
        {"avgCount",
         [](DeviceParams& r) { r.avgCount = 5000; },
         {signOnCall,
          getVoltage,
          getConversion,
          sysCal,
          offsetCal,
          fullScaleCal,
          {"ClearVoltageArray", [&] { return lib.ClearVoltageArray(); }, 1},
          {"Gconv",
           [&] {
               // Gconv has no status; the 0 only satisfies the table, and the real check is that
               // the line and the record stay untouched.
               lib.Gconv();
               return 0;
           },
           0}}},
        {"pollMode",
         [](DeviceParams& r) { r.pollMode = 7; },
         {signOnCall,
          getVoltage,
          getConversion,
          sysCal,
          {"SetChanCode", [&] { return lib.SetChanCode(); }, 1}}},
        {"baudCode",
         [](DeviceParams& r) { r.baudCode = 99; },
         {signOnCall, checkScanTime, {"SendADMode", [&] { return lib.SendADMode(); }, 4}}},
    };
    for (const auto& c : cases) {
        // Two snapshots are kept: the good record to restore, and the spoiled one to compare with
        // after the calls.
        const DeviceParams good = rec;
        c.spoil(rec);
        const DeviceParams spoiled = rec;
        sim().clearTrace();
        for (const Refusal& r : c.refusals) {
            // CheckScanTime gets the address of a, so its starting value is set again before each
            // call.
            a = 1.0;
            EXPECT_EQ(r.call(), r.status) << c.field << " " << r.op;
        }
        // Refused: nothing sent, nothing in the record changed.
        EXPECT_TRUE(sim().hostBytes().empty()) << c.field;
        EXPECT_EQ(std::memcmp(&spoiled, &rec, sizeof rec), 0) << c.field;
        // Without this the next case would start with two bad fields, and its refusals would no
        // longer prove anything about its own.
        rec = good;
    }
    // The one opening is signOn's. Each case also calls SignOn with its bad field, and none of
    // those four calls opened the port again.
    EXPECT_EQ(sim().state().hostOpens, 1u);
}

TEST_F(LifecycleTest, UnloadClosesThePortWithoutAStop) {
    signOn();
    ASSERT_TRUE(lib.unload());
    // The instrument notices the close on its own side, a little later than unload returns, hence
    // a wait instead of a direct check.
    EXPECT_TRUE(sim().waitUntil([&] { return sim().state().hostCloses == 1; }, 2000));
    EXPECT_TRUE(sim().hostBytes().empty());
    // RTLD_NOLOAD returns a handle only if the library is still in the process, so null proves
    // that it was really unmapped and that the next load starts with new state.
    EXPECT_EQ(dlopen(Q417LINK_PATH, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(LifecycleTest, UnloadAlsoReleasesAPortLeftOpenUnderAnotherNumber) {
    q417sim::SimOptions o;
    o.pacing = false;
    q417sim::VirtualInstrument other(o);
    ASSERT_TRUE(other.start());
    ASSERT_EQ(lib.SetPortDevice(1, other.slavePath().c_str()), 0);
    rec.comPort = 1;
    ASSERT_EQ(lib.SignOn(0, 0), 0);
    rec.comPort = 0;
    signOn();
    EXPECT_EQ(other.state().hostCloses, 0u);  // still held in its own entry
    // Drops the bytes of the sign-on on port 1, so that the empty check at the end speaks only of
    // the unload.
    other.clearTrace();
    ASSERT_TRUE(lib.unload());
    EXPECT_TRUE(sim().waitUntil([&] { return sim().state().hostCloses == 1; }, 2000));
    EXPECT_TRUE(other.waitUntil([&] { return other.state().hostCloses == 1; }, 2000));
    EXPECT_TRUE(sim().hostBytes().empty());
    EXPECT_TRUE(other.hostBytes().empty());
    other.stop();
}

TEST_F(LifecycleTest, ReloadedLibraryStartsFresh) {
    signOn();
    ASSERT_TRUE(lib.unload());
    ASSERT_TRUE(lib.load());
    ASSERT_EQ(lib.SetPortDevice(0, sim().slavePath().c_str()), 0);
    ASSERT_EQ(lib.SetPtrs(&rec, 0, advice), 1);
    sim().clearTrace();
    // No timing derived yet: the reply wait has no time at all.
    EXPECT_EQ(lib.EchoTest(), 2);
    EXPECT_TRUE(sim().hostBytes().empty());  // and no port open to send on
    // signOn ends by clearing the trace, so the single byte checked below can only come from the
    // EchoTest after it.
    signOn();
    EXPECT_EQ(lib.EchoTest(), 0);
    EXPECT_EQ(sim().hostBytes(), (Bytes{3}));  // the sequence went on from 2
}

// The port vanishes as on a USB unplug. The library reaches it through a
// COM1 link in the current directory, which the instrument re-points when it
// comes back.
class UnplugTest : public ApiTest {
  protected:
    void SetUp() override {
        ApiTest::SetUp();
        // A failed ASSERT leaves only the function it stands in, so without this check the set-up
        // would go on with a half-built fixture.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(sim().createLink(dir_ + "/COM1"));
        // Removes the path that the base SetUp bound to port 0, which makes the library use the
        // COM1 link just created. The link must exist before signOn opens it.
        ASSERT_EQ(lib.SetPortDevice(0, nullptr), 0);
        signOn();
    }

    // Runs op and checks that it fails within its bound.
    template <class Op>
    void expectFailsWithin(const char* name, Op op, int expected, int64_t boundMs) {
        // The bound is checked after op returns: a slow call is reported, but one that never
        // returns still hangs the test.
        const auto start = std::chrono::steady_clock::now();
        const int status = op();
        const int64_t took = elapsed_ms(start);
        EXPECT_EQ(status, expected) << name;
        EXPECT_LT(took, boundMs) << name;
    }

    // Ends an unplug test by showing that the library recovers. The old port is closed before the
    // instrument comes back, and pollMode is set to 1 because a scan test leaves it at 0. The
    // expected count of 100 is what count_for in line_faults_test.cpp gives for 0 mV: 100 + 0.
    void replugAndSignOn() {
        lib.CloseDevice();
        ASSERT_TRUE(sim().replug());
        rec.pollMode = 1;
        ASSERT_EQ(lib.SignOn(0, 0), 0);
        EXPECT_EQ(lib.GetConversion(), 0);
        EXPECT_EQ(rec.lastCount, 100);
    }
};

TEST_F(UnplugTest, ConversionInFlightFailsThenSignOnWorksAfterReplug) {
    sim().setReplyDelay(129, 300);
    // The 300 ms reply delay keeps the conversion unanswered while this thread sees its packet and
    // hangs up. The 5 s limit lets the thread finish, and the join return, even if no packet
    // arrives.
    std::thread unplug([this] {
        sim().waitUntil([&] { return !packetsOf(Dir::HostToSim, "conversion").empty(); }, 5000);
        sim().hangUp();
    });
    expectFailsWithin(
        "GetConversion", [&] { return lib.GetConversion(); }, 1, 1880 + 1000);
    unplug.join();
    sim().clearFaults();
    // Later calls fail within the send deadline and their own reply waits.
    expectFailsWithin(
        "GetConversion", [&] { return lib.GetConversion(); }, 1, 3000 + 1000);
    expectFailsWithin(
        "GetNumScansInBuffer", [&] { return lib.GetNumScansInBuffer(); }, -1, 500);
    expectFailsWithin(
        "GetOneScan", [&] { return lib.GetOneScan(); }, 1, 2000 + 1000);
    replugAndSignOn();
}

TEST_F(UnplugTest, StreamVanishingMidScan) {
    rec.pollMode = 0;
    rec.scanInterval = 0.0;
    ASSERT_EQ(lib.StartScanning(139, 0), 0);
    sim().hangUp();
    // The hang-up reaches the port once the instrument's side is released.
    ASSERT_TRUE(eventually([&] { return lib.GetNumScansInBuffer() == -1; }, 2000));
    expectFailsWithin(
        "GetNumScansInBuffer", [&] { return lib.GetNumScansInBuffer(); }, -1, 500);
    // What was queued before the hang-up may still be read; then it fails.
    int status = 0;
    // Stops at the first failure. The limit of 5000 ends the loop if reads go on succeeding, and
    // the check below then fails on status 0.
    for (int i = 0; i < 5000 && status == 0; ++i) status = lib.GetOneScan();
    EXPECT_EQ(status, 1);
    expectFailsWithin(
        "StopScanning", [&] { return lib.StopScanning(); }, 1, 3000 + 470 + 1000);
    replugAndSignOn();
}

TEST_F(UnplugTest, CommandsFailWithinTheirDeadlines) {
    sim().hangUp();
    // The bounds add up the waits that each command may use: GetVer, for example, gets 3000 + 2 x
    // 1034 + 1000 = 6068 ms. They are upper limits, so a call that fails sooner passes too. The
    // 1034 rounds up the 1033.33 ms echo wait that log_test.cpp expects.
    const int64_t send = 3000, echo = 1034, slack = 1000;
    expectFailsWithin(
        "SendADMode", [&] { return lib.SendADMode(); }, 4, send + 2 * echo + slack);
    expectFailsWithin(
        "EchoTest", [&] { return lib.EchoTest(); }, 2, send + echo + slack);
    expectFailsWithin(
        "GetVer", [&] { return lib.GetVer(); }, 3, send + 2 * echo + slack);
    expectFailsWithin(
        "SetChanCode", [&] { return lib.SetChanCode(); }, 1, send + slack);
    expectFailsWithin(
        "StartScanning", [&] { return lib.StartScanning(139, 0); }, 2, send + echo + slack);
    replugAndSignOn();
}

TEST_F(UnplugTest, ModeReloadWhileTheLineDrainsOrVanishes) {
    // The transmit-queue wait ends on its own when the port goes away in the
    // middle of the reload.
    sim().setReplyDelay(132, 200);
    std::thread unplug([this] {
        sim().waitUntil([&] { return !packetsOf(Dir::HostToSim, "mode-reload").empty(); }, 5000);
        sim().hangUp();
    });
    const auto start = std::chrono::steady_clock::now();
    const int16_t status = lib.SendADMode();
    unplug.join();
    EXPECT_NE(status, 0);
    // Comes to 2068 + 9000 + 3102 + 1000 = 15170 ms.
    EXPECT_LT(elapsed_ms(start), 2 * 1034 + 3 * 3000 + 3 * 1034 + 1000);
    sim().clearFaults();
    replugAndSignOn();
}

TEST_F(UnplugTest, SignOnWhileUnpluggedFailsAndClosesThePort) {
    sim().hangUp();
    expectFailsWithin(
        "SignOn", [&] { return lib.SignOn(0, 0); }, 1, 3000 + 1000);
    // Unlike replugAndSignOn, no CloseDevice comes in between: the failed sign-on must itself
    // leave the port so that the next one can open it.
    ASSERT_TRUE(sim().replug());
    ASSERT_EQ(lib.SignOn(0, 0), 0);
}

}  // namespace
}  // namespace q417test
