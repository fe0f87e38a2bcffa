// q417cli: a command-line front end to libq417link. Signs on, runs the
// commands given in order, and closes the device.
#include <getopt.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "q417link.h"

namespace {

// The text goes to stdout for --help, which exits 0, and to stderr for a bad option, which exits
// 2. The ranges and defaults quoted here are repeated by hand in main and run_command, so change
// both sides together.
void usage(FILE* out) {
    std::fprintf(out,
                 "usage: q417cli [options] [command [args]] ...\n"
                 "Signs on to the instrument, runs the commands in order, closes the device.\n"
                 "\noptions:\n"
                 "  --com N         port COM<N>, 1..16 (default 1)\n"
                 "  --port PATH     device for that port, e.g. /dev/ttyUSB0 (default: a COM<N>\n"
                 "                  entry in the current directory, else /dev/ttyS<N-1>)\n"
                 "  --baud CODE     line speed code 0..5 = 9600..300 baud (default 0)\n"
                 "  --avg N         readings in the running average, 1..102 (default 1)\n"
                 "  --interval S    scan interval in seconds (default 1.0)\n"
                 "  --debug LEVEL   0 none, 1 write debug.txt, 2 with port trace (default 0)\n"
                 "  -h, --help      this text\n"
                 "\ncommands (default: version checksum read 3):\n"
                 "  read [N]        N polled readings on the polling channel, in mV\n"
                 "  chan C          polling channel 0, 1, 6 (reference) or 7 (zero)\n"
                 "  scan SECONDS    continuous scan on the scan channel for that long\n"
                 "  scanchan C      scan channel\n"
                 "  cal             system calibration\n"
                 "  digout V        digital output byte\n"
                 "  digin           digital input byte\n"
                 "  dac OUT VOLTS   analog output 1 or 2, 0..5 V\n"
                 "  version         instrument version byte\n"
                 "  checksum        compare the instrument's check byte\n"
                 "  echo [N]        N echo tests\n");
}

// Accepts a decimal number only if it fills the whole string and lies in lo..hi. On failure *out
// is left untouched, and callers rely on that: a default stored there beforehand survives. A null
// text is a normal input, meaning that no argument was left on the command line.
bool parse_int(const char* text, long lo, long hi, long* out) {
    if (text == nullptr) return false;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    // An empty string leaves end at text, and "12x" leaves it at the x, so both are refused. A
    // number too big for long comes back from strtol clamped to LONG_MAX or LONG_MIN, which the
    // range test turns away for the limits used in this program.
    if (end == text || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Same contract as parse_int, but without limits: each caller tests the sign and range it needs.
bool parse_double(const char* text, double* out) {
    if (text == nullptr) return false;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0') return false;
    *out = v;
    return true;
}

// Returns 1 for a failed device operation, while bad usage returns 2 elsewhere. main passes either
// value on as the exit code.
int fail(const char* what, int status) {
    std::fprintf(stderr, "%s failed (status %d)\n", what, status);
    return 1;
}

// Runs one command starting at args[i]; advances i past its arguments.
int run_command(DeviceParams& rec, const std::vector<char*>& args, size_t& i) {
    const std::string cmd = args[i++];
    // Captures i by reference, so after ++i it yields the following argument, as dac needs for its
    // second one. At the end of the list it gives null, which both parsers reject, so a missing
    // argument and a malformed one take the same path.
    auto next = [&]() -> const char* { return i < args.size() ? args[i] : nullptr; };
    long n = 0;
    double x = 0.0;
    if (cmd == "read") {
        long count = 1;
        // The count is optional: i moves on only if the next word is a number in range. In "read
        // cal" the word cal is left for the next command and one reading is taken.
        if (parse_int(next(), 1, 1000000, &count)) ++i;
        for (long k = 0; k < count; ++k) {
            const int16_t st = GetConversion();
            if (st != 0) return fail("reading", st);
            std::printf("%.4f mV\n", rec.millivolts);
        }
        return 0;
    }
    if (cmd == "chan" || cmd == "scanchan") {
        // The parser admits 0..7 and the second test removes 2..5, leaving 0, 1, 6 and 7.
        if (!parse_int(next(), 0, 7, &n) || (n > 1 && n < 6)) {
            std::fprintf(stderr, "%s needs a channel 0, 1, 6 or 7\n", cmd.c_str());
            return 2;
        }
        ++i;
        // Only the record changes for scanchan. The scan command calls SetChanCode itself before
        // it starts.
        if (cmd == "scanchan") {
            rec.scanChan = static_cast<int16_t>(n);
            return 0;
        }
        rec.pollChan = static_cast<int16_t>(n);
        if (SetChanCode() != 0) return fail("channel select", 1);
        ClearVoltageArray();
        return 0;
    }
    if (cmd == "scan") {
        if (!parse_double(next(), &x) || x <= 0) {
            std::fprintf(stderr, "scan needs a duration in seconds\n");
            return 2;
        }
        ++i;
        // pollMode must be 0 before SetChanCode runs for a scan. Every way out below puts it back
        // to 1, the value main starts with, and calls SetChanCode again, so later read commands
        // find polling mode restored.
        rec.pollMode = 0;
        SetChanCode();
        ClearVoltageArray();
        int16_t st = StartScanning(139, 0);
        if (st != 0) {
            rec.pollMode = 1;
            SetChanCode();
            return fail("scan start", st);
        }
        // The clock starts after StartScanning has succeeded, so time spent starting is not taken
        // from the requested duration.
        const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(x);
        long records = 0;
        while (std::chrono::steady_clock::now() < until) {
            if (GetNumScansInBuffer() > 0) {
                st = GetOneScan();
                // Leaves the loop rather than the function, because the scan still has to be
                // stopped and polling mode restored. st keeps the error until that is done.
                if (st != 0) break;
                Gconv();
                ++records;
                std::printf("%ld\t%.4f mV\n", records, rec.millivolts);
            } else {
                // One record per interval: sleep a fraction of it between polls.
                const double nap = rec.scanInterval / 4 < 0.05 ? rec.scanInterval / 4 : 0.05;
                // The nap is at most 0.05 s, so tv_sec can stay 0 and tv_nsec stays below the
                // one-second limit of nanosleep. An interval of 1.0 gives 50 ms and one of 0.1
                // gives 25 ms.
                timespec ts{0, static_cast<long>(nap * 1e9)};
                nanosleep(&ts, nullptr);
            }
        }
        const int16_t stop = StopScanning();
        rec.pollMode = 1;
        SetChanCode();
        if (st != 0) return fail("scan reading", st);
        // Only a warning: the records are already printed, so the command still succeeds and the
        // next one runs.
        if (stop != 0) std::fprintf(stderr, "stop token not echoed\n");
        return 0;
    }
    if (cmd == "cal") {
        const int16_t st = SysCal();
        // Runs whether or not the calibration succeeded, which is why the status is tested
        // afterwards.
        ClearVoltageArray();
        if (st != 0) return fail("calibration", st);
        std::printf("offset %d counts, gain %.9g mV per count, %.2f bits\n", rec.offsetCount,
                    rec.gain, rec.rangeBits);
        return 0;
    }
    if (cmd == "digout") {
        if (!parse_int(next(), 0, 255, &n)) {
            std::fprintf(stderr, "digout needs a value 0..255\n");
            return 2;
        }
        ++i;
        rec.digOut = static_cast<int32_t>(n);
        return SetDigOut() == 0 ? 0 : fail("digital output", 1);
    }
    if (cmd == "digin") {
        const int16_t st = GetDigIn(128);
        if (st != 0) return fail("digital input", st);
        std::printf("digital input %d (0x%02X)\n", rec.lastDigInp, rec.lastDigInp);
        return 0;
    }
    if (cmd == "dac") {
        if (!parse_int(next(), 1, 2, &n)) {
            std::fprintf(stderr, "dac needs an output 1 or 2 and a voltage\n");
            return 2;
        }
        ++i;
        // Both arguments are checked before the record is written, so "dac 1 9" returns 2 with the
        // stored voltages unchanged.
        if (!parse_double(next(), &x) || x < 0 || x > 5) {
            std::fprintf(stderr, "dac needs a voltage 0..5\n");
            return 2;
        }
        ++i;
        (n == 1 ? rec.dac1volts : rec.dac2volts) = static_cast<float>(x);
        const int16_t st = ChangeAnalogOutput(static_cast<int16_t>(n));
        return st == 0 ? 0 : fail("analog output", st);
    }
    if (cmd == "version") {
        const int16_t st = GetVer();
        if (st != 0) return fail("version", st);
        std::printf("version %d\n", rec.version);
        return 0;
    }
    if (cmd == "checksum") {
        const int16_t st = GetCheckSum();
        if (st != 0) return fail("checksum", st);
        std::printf("checksum OK\n");
        return 0;
    }
    if (cmd == "echo") {
        long count = 1;
        if (parse_int(next(), 1, 1000000, &count)) ++i;
        // The first failure ends the run. The total printed on success is the record's echoCount,
        // not the local count.
        for (long k = 0; k < count; ++k) {
            const int16_t st = EchoTest();
            if (st != 0) return fail("echo test", st);
        }
        std::printf("%d echo tests passed\n", rec.echoCount);
        return 0;
    }
    // A rejected optional count also ends up here: "read 0" takes one reading, then 0 is looked up
    // as a command.
    std::fprintf(stderr, "unknown command '%s' (see --help)\n", cmd.c_str());
    return 2;
}

}  // namespace

// Fills the record from defaults and options, hands it to the library, signs on, runs the commands
// and closes the device. The library calls take few arguments: settings and results such as
// millivolts pass through rec, which must therefore outlive them all.
int main(int argc, char** argv) {
    DeviceParams rec{};
    rec.scanInterval = 1.0;
    rec.scanChan = 0;
    rec.pollChan = 0;
    rec.subSample = 160;
    rec.wordCnt = 3;
    rec.gain = 1.0;
    rec.convCycles = 2;
    rec.modeRegLo = 2;
    rec.modeRegMid = 128;
    rec.adModeMid = 128;
    rec.avgCount = 1;
    rec.pollMode = 1;
    rec.inQueueSize = 32767;
    long com = 1, baud = 0, debug = 0, avg = 1;
    const char* port = nullptr;

    static const option longOptions[] = {
        {"com", required_argument, nullptr, 'c'},      {"port", required_argument, nullptr, 'p'},
        {"baud", required_argument, nullptr, 'b'},     {"avg", required_argument, nullptr, 'a'},
        {"interval", required_argument, nullptr, 'i'}, {"debug", required_argument, nullptr, 'd'},
        {"help", no_argument, nullptr, 'h'},           {nullptr, 0, nullptr, 0}};
    int opt = 0;
    // The short option string holds only h, so the other letters are just case labels for the long
    // names. Unknown options and missing values come back as '?' and reach the default case.
    while ((opt = getopt_long(argc, argv, "h", longOptions, nullptr)) != -1) {
        bool ok = true;
        switch (opt) {
            case 'c':
                ok = parse_int(optarg, 1, 16, &com);
                break;
            case 'p':
                port = optarg;
                break;
            case 'b':
                ok = parse_int(optarg, 0, 5, &baud);
                break;
            case 'a':
                ok = parse_int(optarg, 1, 102, &avg);
                break;
            case 'i': {
                // The record is packed: its doubles are not aligned for a double*.
                double seconds = 0.0;
                ok = parse_double(optarg, &seconds) && seconds > 0;
                if (ok) rec.scanInterval = seconds;
                break;
            }
            case 'd':
                ok = parse_int(optarg, 0, 2, &debug);
                break;
            case 'h':
                usage(stdout);
                return 0;
            default:
                usage(stderr);
                return 2;
        }
        if (!ok) {
            std::fprintf(stderr, "bad option value: %s\n", optarg);
            usage(stderr);
            return 2;
        }
    }
    // The library index counts from zero: COM1 is 0 and COM16 is 15.
    rec.comPort = static_cast<int16_t>(com - 1);
    rec.baudCode = static_cast<int16_t>(baud);
    rec.avgCount = static_cast<int32_t>(avg);

    // optind is valid only once the option loop has finished; what remains from there on is the
    // command list.
    std::vector<char*> args(argv + optind, argv + argc);
    // Writable arrays rather than string literals, since args holds char pointers.
    static char defaults[][16] = {"version", "checksum", "read", "3"};
    if (args.empty())
        for (auto& d : defaults) args.push_back(d);

    // The device path has to be registered under the same index before SignOn opens the port.
    if (port != nullptr) SetPortDevice(rec.comPort, port);
    SetPtrs(&rec, 0, nullptr);
    const int16_t st = SignOn(0, static_cast<uint8_t>(debug));
    if (st != 0) {
        std::fprintf(stderr, "sign-on to COM%ld failed (status %d, %d failed sync tries)\n", com,
                     st, rec.syncTries);
        return 1;
    }
    // Each code step halves the speed: code 0 gives 9600 and code 5 gives 9600 / 32 = 300.
    std::printf("signed on to COM%ld at %ld baud\n", com, 9600L >> baud);
    ClearVoltageArray();
    int rc = 0;
    // There is no increment because run_command moves i past at least the command word. A nonzero
    // result skips the remaining commands, but CloseDevice still runs.
    for (size_t i = 0; i < args.size() && rc == 0;) rc = run_command(rec, args, i);
    CloseDevice();
    return rc;
}
