// q417link.dll on the Win32 port services, end to end: loaded by file name,
// each function looked up by name, against the virtual instruments that
// COM names of the wine prefix lead to:
//   COM1  inputs 0 = 1250 mV, 1 = 2500 mV, digital input 165
//   COM3  never answers the wake-up byte
//   COM4  1250 mV, and hangs up when the test asks (a vanishing adapter)
//   COM7 and COM9..COM16 lead to nothing (COM5, COM6 and COM8 serve
//   scan_test.cpp)
#include <cmath>
#include <cstring>
#include <functional>

#include "win_support.h"

namespace q417win {
namespace {

constexpr double kCountsPerMv = 8388608.0 / 5000.0;
constexpr int32_t kZeroCount = 100;
// What the instrument answers for the reference input: 100 + 5000 mV.
constexpr int32_t kReferenceCount = 100 + 8388608;

class WinApiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(state_dir().empty()) << "run through wine-run (Q417_WINE_STATE)";
        ASSERT_TRUE(lib.load()) << "LoadLibrary(q417link.dll): " << GetLastError();
        rec = default_record();
        ASSERT_EQ(lib.SetPtrs(&rec, 0, advice), 1);
    }
    void TearDown() override { lib.unload(); }

    std::string debugText() const { return read_file(dir.file("debug.txt")); }
    bool debugExists() const {
        return GetFileAttributesA(dir.file("debug.txt").c_str()) != INVALID_FILE_ATTRIBUTES;
    }

    ScratchDir dir;  // before the library, so the library goes first
    Library lib;
    DeviceParams rec{};
    char advice[64] = {};
};

// ---- sign-on ----

TEST_F(WinApiTest, SignOnSynchronisesProgramsAndCalibrates) {
    Trace trace(1);
    rec.syncTries = 99;
    ASSERT_EQ(lib.SignOn(0, 0), 0);
    EXPECT_EQ(rec.syncTries, 0);
    EXPECT_EQ(rec.rateReload, 96);
    EXPECT_EQ(rec.intervalLo, 191);
    EXPECT_EQ(rec.intervalMid, 18);
    EXPECT_EQ(rec.intervalHi, 0);
    EXPECT_EQ(rec.offsetCount, kZeroCount);
    EXPECT_DOUBLE_EQ(rec.gain, 5000.0 / (kReferenceCount - kZeroCount));
    // The speed code went out as the two single bytes 136, 0 and the mode
    // load as its four packets, in order.
    EXPECT_TRUE(trace.await("->", "speed-code", {"88 00"}));
    EXPECT_TRUE(trace.await("->", "mode", {"00 80 80", "02 60 62", "00 00 00", "00 00 00"}));
    // The scan interval of 1 s: 4800 ticks less one, then the three (1, 1).
    EXPECT_TRUE(trace.await("->", "interval", {"BF 12 D1", "00 01 01", "01 01 02"}));
    lib.CloseDevice();
    EXPECT_TRUE(trace.await("->", "scan-stop", {"8A 00 8A"}));
}

TEST_F(WinApiTest, InstrumentThatNeverAnswersFailsAfterTenTries) {
    rec.comPort = 2;  // COM3
    const int64_t start = now_ms();
    EXPECT_EQ(lib.SignOn(0, 1), 1);
    const int64_t took = now_ms() - start;
    EXPECT_EQ(rec.syncTries, 10);
    EXPECT_GE(took, 10 * 200);
    EXPECT_LT(took, 10 * 200 + 2000);
    // The failed sign-on closed the log: it ends with the record dump, and
    // later calls add nothing.
    const std::string log = lf_only(debugText());
    EXPECT_EQ(count_of(log, "entering SignOn\n"), 2u);
    EXPECT_TRUE(ends_with(log, "dac2volts: 0.000000\n\n"));
    EXPECT_EQ(lib.GetNumScansInBuffer(), -1);
    EXPECT_EQ(lf_only(debugText()), log);
    // And closed the port: another copy of the library opens it.
    const std::string copy = dir.file("q417link_copy.dll");
    ASSERT_TRUE(CopyFileA((program_dir() + "\\q417link.dll").c_str(), copy.c_str(), FALSE));
    Library second(copy);
    ASSERT_TRUE(second.load());
    DeviceParams other = default_record();
    other.comPort = 2;
    other.inQueueSize = 1;
    ASSERT_EQ(second.SetPtrs(&other, 0, nullptr), 1);
    EXPECT_EQ(second.SignOn(1, 0), 1);
    EXPECT_EQ(other.syncTries, 10);
}

TEST_F(WinApiTest, PortHandleIsTheOpenCommHandleUntilTheClose) {
    intptr_t h = 12345;
    EXPECT_EQ(lib.GetPortHandle(&h), 1);
    EXPECT_EQ(h, -1);
    EXPECT_EQ(lib.GetPortHandle(nullptr), 1);
    ASSERT_EQ(lib.SignOn(0, 0), 0);
    ASSERT_EQ(lib.GetPortHandle(&h), 0);
    const HANDLE port = reinterpret_cast<HANDLE>(h);
    ASSERT_NE(port, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileType(port), static_cast<DWORD>(FILE_TYPE_CHAR));
    // The system's status queries answer on it with the line as signed on.
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    ASSERT_TRUE(GetCommState(port, &dcb)) << GetLastError();
    EXPECT_EQ(dcb.BaudRate, 9600u);
    EXPECT_EQ(dcb.ByteSize, 8);
    lib.CloseDevice();
    EXPECT_EQ(lib.GetPortHandle(&h), 1);
    EXPECT_EQ(h, -1);
}

TEST_F(WinApiTest, SetPortDeviceBindsAnotherDeviceToTheIndex) {
    rec.comPort = 11;  // COM12 leads nowhere; its index is bound to COM1
    ASSERT_EQ(lib.SetPortDevice(11, "\\\\.\\COM1"), 0);
    ASSERT_EQ(lib.SignOn(0, 0), 0);
    EXPECT_EQ(lib.GetVer(), 0);
    EXPECT_EQ(rec.version, 17);
    lib.CloseDevice();
    // A null path removes the binding: \\.\COM12 it is again.
    ASSERT_EQ(lib.SetPortDevice(11, nullptr), 0);
    EXPECT_EQ(lib.SignOn(0, 1), 1);
    EXPECT_NE(lf_only(debugText()).find("COM: 12 not opened\n error code: "), std::string::npos);
    EXPECT_EQ(lib.SetPortDevice(16, "\\\\.\\COM1"), 1);
}

// ---- refused ports ----

struct RefusedPort {
    const char* name;
    int16_t comPort;
    const char* device;   // registered with SetPortDevice, or null
    const char* logLine;  // the open's log line up to its error code
    int code;             // the system's error code, or 0 for any
};

class RefusedPortTest : public WinApiTest, public ::testing::WithParamInterface<RefusedPort> {};

TEST_P(RefusedPortTest, SignOnFailsAtOnceWithTheSystemErrorCode) {
    const RefusedPort& c = GetParam();
    rec.comPort = c.comPort;
    if (c.device != nullptr) {
        std::string device = c.device;
        if (device == "<file>") {
            device = dir.file("not-a-port.txt");
            std::ofstream(device) << "text";
        }
        ASSERT_EQ(lib.SetPortDevice(c.comPort, device.c_str()), 0);
    }
    const DeviceParams before = rec;
    const int64_t start = now_ms();
    EXPECT_EQ(lib.SignOn(0, 1), 1);
    EXPECT_LT(now_ms() - start, 1000);
    EXPECT_EQ(std::memcmp(&before, &rec, sizeof rec), 0) << "the record changed";
    const std::string log = lf_only(debugText());
    const size_t at = log.find(c.logLine);
    ASSERT_NE(at, std::string::npos) << log;
    // "... error code: N" with the nonzero code the system gave.
    const int code = std::atoi(log.substr(at + std::strlen(c.logLine)).c_str());
    if (c.code != 0) {
        EXPECT_EQ(code, c.code);
    } else {
        EXPECT_GT(code, 0);
    }
    EXPECT_EQ(log.find("COM opened"), std::string::npos);
    // Nothing is left open: the port has no queue to count.
    EXPECT_EQ(lib.GetNumScansInBuffer(), -1);
}

INSTANTIATE_TEST_SUITE_P(
    Ports, RefusedPortTest,
    ::testing::Values(
        // No port of that name anywhere: ERROR_FILE_NOT_FOUND.
        RefusedPort{"NoSuchPort", 0, "\\\\.\\COM99", "COM: 1 not opened\n error code: ", 2},
        // A COM name with no device behind it.
        RefusedPort{"NothingBehindTheName", 6, nullptr, "COM: 7 not opened\n error code: ", 0},
        RefusedPort{"LastIndexNothingBehind", 15, nullptr, "COM: 16 not opened\n error code: ", 0},
        // A plain file is not a serial port.
        RefusedPort{"PlainFile", 0, "<file>", "COM: 1 not opened\n error code: ", 0}),
    [](const ::testing::TestParamInfo<RefusedPort>& info) { return info.param.name; });

TEST_F(WinApiTest, PortInUseIsRefusedWithAccessDenied) {
    ASSERT_EQ(lib.SignOn(0, 0), 0);
    // A second copy of the library is a second host of its own.
    const std::string copy = dir.file("q417link_second.dll");
    ASSERT_TRUE(CopyFileA((program_dir() + "\\q417link.dll").c_str(), copy.c_str(), FALSE));
    {
        ScratchDir otherDir;
        Library second(copy);
        ASSERT_TRUE(second.load());
        ASSERT_NE(second.module(), lib.module());
        DeviceParams other = default_record();
        ASSERT_EQ(second.SetPtrs(&other, 0, nullptr), 1);
        const int64_t start = now_ms();
        EXPECT_EQ(second.SignOn(0, 1), 1);
        EXPECT_LT(now_ms() - start, 1000);
        const std::string log = lf_only(read_file(otherDir.file("debug.txt")));
        EXPECT_NE(log.find("COM: 1 not opened\n error code: 5"), std::string::npos) << log;
        // The first host keeps its port.
        EXPECT_EQ(lib.GetVer(), 0);
        EXPECT_EQ(rec.version, 17);
        second.unload();
    }
    // Once the first host has closed it, the port is free again.
    lib.CloseDevice();
    Library third(copy);
    ASSERT_TRUE(third.load());
    DeviceParams other = default_record();
    ASSERT_EQ(third.SetPtrs(&other, 0, nullptr), 1);
    EXPECT_EQ(third.SignOn(0, 0), 0);
}

// ---- readings, the average and calibration ----

TEST_F(WinApiTest, PolledReadingsKeepTheRunningAverage) {
    rec.avgCount = 2;
    ASSERT_EQ(lib.SignOn(0, 0), 0);
    EXPECT_EQ(rec.offsetCount, 2 * kZeroCount);
    ASSERT_EQ(lib.ClearVoltageArray(), 0);
    EXPECT_EQ(rec.ChanChgFlg, 1);
    ASSERT_EQ(lib.GetConversion(), 0);
    EXPECT_EQ(rec.lastCount, kZeroCount + static_cast<int32_t>(1250 * kCountsPerMv));
    EXPECT_DOUBLE_EQ(rec.millivolts, 1250.0);
    EXPECT_EQ(rec.ChanChgFlg, 0);
    // Channel 1 without a restart: the average moves half way, then all.
    rec.pollChan = 1;
    ASSERT_EQ(lib.SetChanCode(), 0);
    ASSERT_EQ(lib.GetConversion(), 0);
    EXPECT_DOUBLE_EQ(rec.millivolts, 1875.0);
    ASSERT_EQ(lib.GetConversion(), 0);
    EXPECT_DOUBLE_EQ(rec.millivolts, 2500.0);
    // Gconv scales the latest reading alone.
    rec.lastCount = kZeroCount + static_cast<int32_t>(1250 * kCountsPerMv);
    lib.Gconv();
    EXPECT_DOUBLE_EQ(rec.millivolts, 1250.0);
}

TEST_F(WinApiTest, CalibrationOnTheInternalInputs) {
    ASSERT_EQ(lib.SignOn(0, 0), 0);
    rec.offsetCount = 0;
    rec.gain = 0;
    rec.avgCount = 4;
    // Each calibration measures the input selected: the zero, then the
    // reference.
    rec.pollChan = 7;
    ASSERT_EQ(lib.SetChanCode(), 0);
    ASSERT_EQ(lib.OffsetCal(), 0);
    EXPECT_EQ(rec.offsetCount, 4 * kZeroCount);
    rec.pollChan = 6;
    ASSERT_EQ(lib.SetChanCode(), 0);
    ASSERT_EQ(lib.FullScaleCal(), 0);
    const double span = 4.0 * (kReferenceCount - kZeroCount);
    EXPECT_DOUBLE_EQ(rec.gain, 5000.0 / span);
    EXPECT_NEAR(rec.rangeBits, std::log(1.2 * span) * 1.442695, 1e-9);
    rec.avgCount = 1;
    rec.pollChan = 0;
    ASSERT_EQ(lib.SysCal(), 0);
    EXPECT_EQ(rec.offsetCount, kZeroCount);
    EXPECT_DOUBLE_EQ(rec.gain, 5000.0 / (kReferenceCount - kZeroCount));
    ASSERT_EQ(lib.ClearVoltageArray(), 0);
    ASSERT_EQ(lib.GetConversion(), 0);
    EXPECT_DOUBLE_EQ(rec.millivolts, 1250.0);
}

// ---- scanning ----

TEST_F(WinApiTest, ScanStartsDeliversEveryRecordAndStops) {
    Trace trace(1);
    // The shortest interval the instrument takes, programmed by a sign-on.
    ASSERT_EQ(lib.SignOn(0, 0), 0);
    double requested = 0.05, longest = 0, shortest = 0;
    ASSERT_EQ(lib.CheckScanTime(&requested, &longest, &shortest), 0);
    ASSERT_EQ(lib.SignOn(0, 0), 0);
    EXPECT_NEAR(rec.scanInterval, 0.05, 0.001);

    rec.pollMode = 0;
    rec.scanChan = 0;
    ASSERT_EQ(lib.SetChanCode(), 0);
    ASSERT_EQ(lib.ClearVoltageArray(), 0);
    trace.mark();
    ASSERT_EQ(lib.StartScanning(139, 0), 0);
    EXPECT_TRUE(trace.await("->", "scan-start", {"8B 00 8B"}));
    // Records pile up in the receive queue and are counted there.
    const int64_t deadline = now_ms() + 3000;
    int32_t queued = 0;
    while ((queued = lib.GetNumScansInBuffer()) < 5 && now_ms() < deadline) Sleep(10);
    EXPECT_GE(queued, 5);
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(lib.GetOneScan(), 0) << "record " << i;
        lib.Gconv();
        EXPECT_DOUBLE_EQ(rec.millivolts, 1250.0);
    }
    EXPECT_EQ(lib.StopScanning(), 0);
    EXPECT_TRUE(trace.await("->", "scan-stop", {"8A 00 8A"}));
    // The stop drained the queue: nothing is left to read.
    EXPECT_EQ(lib.GetNumScansInBuffer(), 0);
    rec.pollMode = 1;
    ASSERT_EQ(lib.SetChanCode(), 0);
    ASSERT_EQ(lib.ClearVoltageArray(), 0);
    ASSERT_EQ(lib.GetConversion(), 0);
    EXPECT_DOUBLE_EQ(rec.millivolts, 1250.0);
    EXPECT_GE(trace.packets("<-", "record").size(), 20u);
}

// ---- device commands ----

TEST_F(WinApiTest, EveryDeviceCommand) {
    ASSERT_EQ(lib.SignOn(0, 0), 0);
    Trace trace(1);

    rec.digOut = 0x1A5;  // the low 8 bits go out
    EXPECT_EQ(lib.SetDigOut(), 0);
    EXPECT_TRUE(trace.await("->", "digital-out", {"02 A5 A7"}));

    rec.pollChan = 1;
    EXPECT_EQ(lib.SetChanCode(), 0);
    EXPECT_TRUE(trace.await("->", "channel", {"01 10 11"}));

    rec.dac1volts = 2.5f;  // count 8191: low 0xFF, high 0x1F
    rec.dac2volts = 5.0f;  // count 16383: low 0xFF, high 0x3F + 128 for output 2
    EXPECT_EQ(lib.ChangeAnalogOutput(1), 0);
    EXPECT_EQ(lib.ChangeAnalogOutput(2), 0);
    EXPECT_EQ(lib.ChangeAnalogOutput(3), 1);
    EXPECT_TRUE(trace.await("->", "dac-low", {"08 FF 07", "08 FF 07"}));
    EXPECT_TRUE(trace.await("->", "dac-high", {"09 1F 28", "09 BF C8"}));

    rec.lastDigInp = 0;
    EXPECT_EQ(lib.GetDigIn(128), 0);
    EXPECT_EQ(rec.lastDigInp, 165);
    rec.lastDigInp = 0;
    EXPECT_EQ(lib.GetDigIn(142), 0);
    EXPECT_EQ(rec.lastDigInp, 165);
    EXPECT_EQ(lib.GetDigIn(7), 4);

    rec.version = 0;
    EXPECT_EQ(lib.GetVer(), 0);
    EXPECT_EQ(rec.version, 17);
    EXPECT_EQ(lib.GetCheckSum(), 0);
    rec.adModeMid = 128;
    EXPECT_EQ(lib.SendADMode(), 0);
    rec.echoCount = 0;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(lib.EchoTest(), 0);
    EXPECT_EQ(rec.echoCount, 3);
    EXPECT_TRUE(trace.await("->", "echo-test", {"02", "03", "04"}));
    // The check byte agrees again after all of that.
    EXPECT_EQ(lib.GetCheckSum(), 0);
}

// ---- the log ----

TEST_F(WinApiTest, LogIsTextWithTheStandardLineEnds) {
    ASSERT_EQ(lib.SignOn(0, 2), 0);
    lib.CloseDevice();
    lib.unload();
    const std::string raw = debugText();
    ASSERT_EQ(raw.rfind("entering SignOn\r\n", 0), 0u);
    // Every line end is CR LF, nothing else.
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\n') {
            ASSERT_GT(i, 0u);
            ASSERT_EQ(raw[i - 1], '\r') << "at " << i;
        }
    }
    const std::string log = lf_only(raw);
    EXPECT_NE(log.find("COM opened\n"), std::string::npos);
    // The port's properties are what the system reports for it.
    const HANDLE port = CreateFileA("\\\\.\\COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(port, INVALID_HANDLE_VALUE) << GetLastError();
    COMMPROP cp{};
    const bool haveProps = GetCommProperties(port, &cp) != 0;
    CloseHandle(port);
    ASSERT_TRUE(haveProps);
    char props[256];
    std::snprintf(props, sizeof props,
                  "\nCOMMPROP struct --\nwPacketLength: %X\ndwMaxTxQueue: %lX\ndwMaxRxQueue: "
                  "%lX\ndwSettableParams: %lX\ndwCurrentTxQueue: %lX\ndwCurrentRxQueue: %lX\n",
                  cp.wPacketLength, cp.dwMaxTxQueue, cp.dwMaxRxQueue, cp.dwSettableParams,
                  cp.dwCurrentTxQueue, cp.dwCurrentRxQueue);
    EXPECT_NE(log.find(props), std::string::npos) << props << "\n---\n" << log;
    // The line settings applied: DTR on, RTS off, no flow control, 1 stop bit.
    for (const char* line :
         {"\ndcb.fBinary: 1\n", "\ndcb.fParity: 0\n", "\ndcb.fOutxCtsFlow: 0\n",
          "\ndcb.fOutxDsrFlow: 0\n", "\ndcb.fDtrControl: 1\n", "\ndcb.fOutX: 0\n",
          "\ndcb.fInX: 0\n", "\ndcb.fRtsControl: 0\n", "\ndcb.StopBits: 0\n"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
    // Level 2: a status line after every single byte sent.
    EXPECT_NE(log.find("portStat.cbOutQue: 0, portStat.fTxim: 0\n"), std::string::npos);
    EXPECT_EQ(log.find("TimedOut"), std::string::npos);
}

TEST_F(WinApiTest, LinkPlantedAsTheLogIsNeverFollowed) {
    // A second name for a file that lives elsewhere: the log refuses it and
    // the sign-on goes on without a log.
    const std::string other = dir.file("precious.txt");
    std::ofstream(other) << "keep me";
    ASSERT_TRUE(CreateHardLinkA(dir.file("debug.txt").c_str(), other.c_str(), nullptr));
    EXPECT_EQ(lib.SignOn(0, 1), 0);
    lib.CloseDevice();
    lib.unload();
    EXPECT_EQ(read_file(other), "keep me");
    // A symbolic link, where the system lets this user make one.
    {
        ScratchDir linkDir;
        std::ofstream(linkDir.file("precious.txt")) << "keep me too";
        if (CreateSymbolicLinkA(linkDir.file("debug.txt").c_str(), "precious.txt",
                                SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
            Library viaLink;
            ASSERT_TRUE(viaLink.load());
            DeviceParams r = default_record();
            ASSERT_EQ(viaLink.SetPtrs(&r, 0, nullptr), 1);
            EXPECT_EQ(viaLink.SignOn(0, 1), 0);
            viaLink.CloseDevice();
            viaLink.unload();
            EXPECT_EQ(read_file(linkDir.file("precious.txt")), "keep me too");
        } else {
            std::printf("(no symbolic links here: error %lu; cli_session.sh plants one)\n",
                        GetLastError());
        }
    }
    // A directory under the name is refused the same way.
    ScratchDir second;
    ASSERT_TRUE(CreateDirectoryA(second.file("debug.txt").c_str(), nullptr));
    Library again;
    ASSERT_TRUE(again.load());
    DeviceParams r = default_record();
    ASSERT_EQ(again.SetPtrs(&r, 0, nullptr), 1);
    EXPECT_EQ(again.SignOn(0, 1), 0);
    again.CloseDevice();
    EXPECT_NE(GetFileAttributesA(second.file("debug.txt").c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
}

TEST_F(WinApiTest, LogFileIsNotInheritedByChildProcesses) {
    ASSERT_EQ(lib.SignOn(0, 1), 0);
    // A child started with handle inheritance must not hold the log: once
    // the library has closed it, the file can be deleted while the child
    // still runs.
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    char self[MAX_PATH] = "";
    GetModuleFileNameA(nullptr, self, sizeof self);
    std::string command = std::string("\"") + self + "\" --sleep-child 3000";
    ASSERT_TRUE(CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                               &si, &pi));
    lib.CloseDevice();
    lib.unload();
    EXPECT_TRUE(DeleteFileA(dir.file("debug.txt").c_str())) << GetLastError();
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

// ---- unload ----

TEST_F(WinApiTest, FreeLibraryClosesThePortAndTheLogWithoutAWord) {
    Trace trace(1);
    ASSERT_EQ(lib.SignOn(0, 1), 0);
    ASSERT_EQ(lib.GetVer(), 0);
    // While the log is open it cannot be deleted.
    EXPECT_FALSE(DeleteFileA(dir.file("debug.txt").c_str()));
    trace.mark();
    ASSERT_TRUE(lib.unload());
    // The log was closed, and with it everything written was flushed.
    // GetVer's two waits are the last lines.
    const std::string log = lf_only(debugText());
    const size_t last = log.rfind('\n', log.size() - 2);
    EXPECT_EQ(log.compare(last + 1, 33, "in wait_char(...), milliseconds: "), 0) << log;
    EXPECT_TRUE(DeleteFileA(dir.file("debug.txt").c_str())) << GetLastError();
    // The port is free: a fresh load of the library signs on again.
    Library again;
    ASSERT_TRUE(again.load());
    DeviceParams r = default_record();
    ASSERT_EQ(again.SetPtrs(&r, 0, nullptr), 1);
    ASSERT_EQ(again.SignOn(0, 0), 0);
    // No stop packet was sent at the unload: the first bytes after it are
    // the next sign-on's wake-up.
    ASSERT_TRUE(trace.await("->", "speed-code", {"88 00"}));
    EXPECT_TRUE(trace.packets("->", "scan-stop").empty());
}

// ---- a vanishing adapter ----

TEST_F(WinApiTest, VanishedAdapterMakesCallsFailWithinTheirDeadlines) {
    rec.comPort = 3;  // COM4
    ASSERT_EQ(lib.SignOn(0, 0), 0);
    ASSERT_EQ(lib.GetVer(), 0);
    const std::string request = state_dir() + "\\vanish-4";
    const std::string done = state_dir() + "\\vanished-4";
    std::ofstream(request) << "";
    const int64_t wait = now_ms() + 5000;
    while (GetFileAttributesA(done.c_str()) == INVALID_FILE_ATTRIBUTES && now_ms() < wait)
        Sleep(20);
    ASSERT_NE(GetFileAttributesA(done.c_str()), INVALID_FILE_ATTRIBUTES);

    struct Call {
        const char* name;
        std::function<int()> run;
        int64_t limitMs;  // its own deadline, with room for a busy machine
    };
    // Every send retries until its 3000 ms deadline; every wait sleeps out
    // its own time. Each limit adds room for a busy machine.
    const Call calls[] = {
        {"GetNumScansInBuffer", [&] { return int(lib.GetNumScansInBuffer()); }, 1000},
        {"GetVer", [&] { return int(lib.GetVer()); }, 3000 + 2067 + 1500},
    };
    for (const Call& c : calls) {
        const int64_t start = now_ms();
        EXPECT_NE(c.run(), 0) << c.name;
        EXPECT_LT(now_ms() - start, c.limitMs) << c.name;
    }
    const int64_t start = now_ms();
    lib.CloseDevice();
    EXPECT_LT(now_ms() - start, 3000 + 3000 + 200 + 1500);
}

}  // namespace
}  // namespace q417win

// A child process for the inheritance test: "--sleep-child MS" just waits.
int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--sleep-child") == 0) {
        Sleep(static_cast<DWORD>(std::atoi(argv[2])));
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
