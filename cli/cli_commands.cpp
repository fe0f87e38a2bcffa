/*
 * Carries out one q417cli command at a time on an instrument already signed on. run_command picks
 * a branch by the command's name, puts arguments such as a channel or a voltage into the run's
 * DeviceParams record, calls the library and reads results back from that record. What one command
 * sets there stays for the next one of the same run. Failing library calls are reported on stderr
 * through failed() and come back as a Result.
 */
#include "cli_commands.h"

#include <cstdio>
#include <string>

#include "cli_scan.h"
#include "platform.h"

namespace q417cli {

namespace {

namespace platform = q417host::platform;
using platform::stop_requested;

// info: the port, the device and its adapter, the line rate, the version,
// the check sum, the calibration and the timing the sign-on derived.
Result run_info(Run& run) {
    DeviceParams& rec = run.rec;
    std::printf("port: %s\n", run.portName.c_str());
    std::printf("device: %s\n", run.portDisplay.c_str());
    const platform::AdapterDetails adapter = platform::adapter_details(run.device);
    std::fputs(adapter.lines.c_str(), stdout);
    std::printf("line rate: %ld baud\n", run.opt.lineRate);
    bool ok = true;
    const int16_t ver = GetVer();
    if (ver == 0) {
        std::printf("version: %d\n", rec.version);
    } else {
        std::printf("version: failed (status %d)\n", ver);
        ok = false;
    }
    // Asked for even when the version request failed, so one info run shows both outcomes; ok
    // remembers either failure for the result.
    const int16_t sum = GetCheckSum();
    std::printf("checksum: %s\n", sum == 0 ? "OK" : sum == 1 ? "differs" : "failed");
    ok = ok && sum == 0;
    std::printf("offsetCount: %d\n", rec.offsetCount);
    // gain scales a sum of avgCount counts: with one reading, a count.
    if (rec.avgCount == 1) {
        std::printf("gain: %.9g mV per count\n", rec.gain);
    } else {
        std::printf("gain: %.9g mV per unit of a sum of avgCount = %d counts\n", rec.gain,
                    rec.avgCount);
    }
    std::printf("convRate: %g conversions per second\n", static_cast<double>(rec.convRate));
    // The three interval fields hold the tick count less one: Lo 63, Mid 1, Hi 0 gives 63 + 256 +
    // 0 + 1 = 320 ticks.
    const long ticks = rec.intervalLo + 256L * rec.intervalMid + 65536L * rec.intervalHi + 1;
    std::printf("scan interval: %.9g s (%ld ticks)\n", rec.scanInterval, ticks);
    // Flushed first so that the hint on stderr follows the report when both streams go to the same
    // terminal.
    std::fflush(stdout);
    if (!adapter.hint.empty()) std::fprintf(stderr, "q417cli: hint: %s\n", adapter.hint.c_str());
    return ok ? Result::kOk : Result::kFailed;
}

}  // namespace

Result failed(const char* what, int status) {
    std::fprintf(stderr, "q417cli: %s failed (status %d)\n", what, status);
    return Result::kFailed;
}

// Also keeps the text, without the status, in the run: "scan" is stored as "scan failed".
Result failed(Run& run, const char* what, int status) {
    run.failure = std::string(what) + " failed";
    return failed(what, status);
}

Result run_command(Run& run, const Command& cmd) {
    DeviceParams& rec = run.rec;
    const std::string& name = cmd.name;
    if (name == "read") {
        for (long k = 0; k < cmd.number; ++k) {
            // Checked before each reading, so a stop request takes effect between conversions; a
            // number of 0 returns kOk with no reading made.
            if (stop_requested()) return Result::kStopped;
            const int16_t st = GetConversion();
            if (st != 0) return failed("reading", st);
            std::printf("%.4f mV\n", rec.millivolts);
            std::fflush(stdout);
        }
        return Result::kOk;
    }
    if (name == "chan") {
        // SetChanCode takes no argument, so the channel has to be in the record before the call.
        rec.pollChan = static_cast<int16_t>(cmd.number);
        if (SetChanCode() != 0) return failed("channel select", 1);
        ClearVoltageArray();
        return Result::kOk;
    }
    if (name == "scanchan") {
        rec.scanChan = static_cast<int16_t>(cmd.number);
        return Result::kOk;
    }
    if (name == "scan") return run_scan(run, cmd.scan);
    if (name == "info") return run_info(run);
    if (name == "cal") {
        const int16_t st = SysCal();
        // Comes before the status test, so it also happens after a failed calibration.
        ClearVoltageArray();
        if (st != 0) return failed("calibration", st);
        std::printf("offset %d counts, gain %.9g mV per count, %.2f bits\n", rec.offsetCount,
                    rec.gain, rec.rangeBits);
        return Result::kOk;
    }
    if (name == "digout") {
        rec.digOut = static_cast<int32_t>(cmd.number);
        return SetDigOut() == 0 ? Result::kOk : failed("digital output", 1);
    }
    if (name == "digin") {
        const int16_t st = GetDigIn(128);
        if (st != 0) return failed("digital input", st);
        std::printf("digital input %d (0x%02X)\n", rec.lastDigInp, rec.lastDigInp);
        return Result::kOk;
    }
    // Number 1 selects dac1volts, any other dac2volts. The voltage must be stored first, because
    // ChangeAnalogOutput is given only the output's number.
    if (name == "dac") {
        (cmd.number == 1 ? rec.dac1volts : rec.dac2volts) = static_cast<float>(cmd.value);
        const int16_t st = ChangeAnalogOutput(static_cast<int16_t>(cmd.number));
        return st == 0 ? Result::kOk : failed("analog output", st);
    }
    if (name == "version") {
        const int16_t st = GetVer();
        if (st != 0) return failed("version", st);
        std::printf("version %d\n", rec.version);
        return Result::kOk;
    }
    if (name == "checksum") {
        const int16_t st = GetCheckSum();
        // Status 1, which info prints as "differs", is a failure here like any other nonzero
        // status.
        if (st != 0) return failed("checksum", st);
        std::printf("checksum OK\n");
        return Result::kOk;
    }
    if (name == "echo") {
        for (long k = 0; k < cmd.number; ++k) {
            if (stop_requested()) return Result::kStopped;
            const int16_t st = EchoTest();
            if (st != 0) return failed("echo test", st);
        }
        std::printf("%d echo tests passed\n", rec.echoCount);
        return Result::kOk;
    }
    std::fprintf(stderr, "q417cli: unknown command '%s'\n", name.c_str());
    return Result::kFailed;
}

}  // namespace q417cli
