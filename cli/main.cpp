// q417cli: a command-line front end to libq417link. Checks every argument,
// signs on, runs the commands in order and closes the device; records scans
// to CSV or JSON Lines, line by line, and stops the instrument cleanly on
// Ctrl-C or a request to terminate. What differs between Linux and Windows
// is in cli_platform.h.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "cli_mqtt.h"
#include "cli_options.h"
#include "cli_output.h"
#include "cli_platform.h"
#include "cli_run_file.h"
#include "cli_timing.h"
#include "q417_version.h"
#include "q417link.h"
#include "sign_on_hint.h"

namespace {

using q417cli::Command;
using q417cli::Format;
using q417cli::Options;
using q417cli::ScanRequest;

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// After a stop request the records queued by then are written for at most
// this long before the instrument is told to stop.
constexpr std::chrono::milliseconds kStopDrainTime{500};

const char kUsageLine[] = "usage: q417cli [options] [command [args]]... (q417cli --help for more)";

// The --help text; the lines about ports, devices and stop requests are
// the platform's.
std::string help_text() {
    const q417cli::platform::HelpTexts& p = q417cli::platform::help_texts();
    return std::string(
               "Usage: q417cli [OPTION]... [COMMAND [ARGUMENT]...]...\n"
               "Signs on to the Q417 data-acquisition instrument, runs the commands in order\n"
               "and closes the device. Without a command it runs: version checksum read 3.\n"
               "Every argument is checked before the port is opened.\n"
               "\n"
               "Options:\n") +
           p.portOptions +
           "  --baud RATE        line rate 9600, 4800, 2400, 1200, 600 or 300 (default 9600)\n"
           "  --avg N            readings in the running average, 1..102 (default 1)\n"
           "  --interval S       scan interval in seconds (default 1); the instrument runs\n"
           "                     whole ticks of its scan timer (1/4800 s at 9600 baud)\n"
           "  --debug LEVEL      0 none, 1 write debug.txt, 2 with the port trace (default 0)\n"
           "  --format FORMAT    scan records as csv (default) or jsonl\n"
           "  -o, --output FILE  write the scan records to FILE (default: standard output);\n"
           "                     an existing FILE is replaced\n"
           "  --output-dir DIR   write the scan records to a new file in DIR named by the\n"
           "                     port and the UTC start time (ttyUSB0-20261226T031500Z.csv,\n"
           "                     -1, -2, ... added on a clash); never replaces a file.\n"
           "                     A missing DIR is made with its parents.\n"
           "  --mqtt URL         also publish the scan to an MQTT broker, URL\n"
           "                     mqtt://HOST[:PORT]/PREFIX or mqtts://HOST[:PORT]/PREFIX:\n"
           "                     each record (a JSON Lines object) at QoS 1 to\n"
           "                     PREFIX/records, the metadata and the host name retained\n"
           "                     to PREFIX/meta, the status (online, stopped, failed:\n"
           "                     REASON; the last will offline) retained to PREFIX/status\n"
           "  --mqtt-batch S     one message per S seconds, a JSON array of the records\n"
           "  --mqtt-queue N     records held while the broker is away, at most (default\n"
           "                     216000, an hour at the shortest interval); beyond it\n"
           "                     records are dropped from the broker's stream, counted,\n"
           "                     and the run ends with status 1 (the file has them all)\n"
           "  --mqtt-auth FILE   user name and password from FILE (lines username=NAME and\n"
           "                     password=SECRET; only its owner may read it); else from\n"
           "                     Q417_MQTT_USERNAME and Q417_MQTT_PASSWORD\n"
           "  --mqtt-cafile FILE\n"
           "                     the CA certificate(s) that signed the broker's (mqtts;\n"
           "                     default: the system's)\n"
           "  --mqtt-cert FILE   a client certificate for mqtts (PEM), with --mqtt-key\n"
           "  --mqtt-key FILE    the private key of --mqtt-cert's certificate (PEM)\n"
           "  -q, --quiet        no sign-on line and no progress display\n"
           "  -h, --help         show this text and exit\n"
           "  -V, --version      show the version and exit\n"
           "\n"
           "Commands:\n"
           "  info               version, checksum, calibration, timing, port and device\n" +
           p.portsCommand +
           "  read [N]           N polled readings on the polling channel, in mV\n"
           "  chan C             polling channel 0, 1, 6 (reference) or 7 (zero)\n"
           "  scan --samples N   record N scan records\n"
           "  scan --time S      record S seconds of instrument time: S / interval records\n"
           "                     (scan S is the same)\n"
           "  scan --continuous  record until " +
           p.stopRequests +
           "\n"
           "  scanchan C         the channel a scan records (default 0)\n"
           "  cal                system calibration\n"
           "  digout V           digital output byte 0..255\n"
           "  digin              digital input byte\n"
           "  dac OUT VOLTS      analog output 1 or 2, 0..5 V\n"
           "  version            the instrument's version byte\n"
           "  checksum           compare the instrument's check byte\n"
           "  echo [N]           N echo tests\n"
           "\n"
           "Scan records:\n"
           "  CSV has '#' lines with the start time (ISO 8601, UTC), the port and device,\n"
           "  the line rate, the interval the instrument runs, the scan channel and the\n"
           "  instrument's version; then the header index,t_s,count,millivolts and one row\n"
           "  per record, t_s = index x interval. JSON Lines has the same keys, one object\n"
           "  per record, the metadata in the first object. Each record is written and\n" +
           p.stopParagraph +
           "\n"
           "Exit status:\n" +
           p.exitStatus +
           "\n"
           "Examples:\n" +
           p.examples;
}

// ---- stop requests and sleeping ----

using q417cli::platform::sleep_ms;
using q417cli::platform::stop_requested;

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// ---- the run ----

enum class Result { kOk, kFailed, kStopped, kEndedBySignal };

struct Run {
    Options opt;
    q417cli::MqttPublisher* mqtt = nullptr;  // with --mqtt
    std::string failure;                     // why the run failed, for the broker's status
    DeviceParams rec{};
    FILE* out = stdout;
    std::string outName = "standard output";
    std::string portName;                 // COM1
    std::string portDisplay;              // ./COM1 -> /dev/pts/3
    std::string device;                   // /dev/pts/3
    q417cli::RunFile* runFile = nullptr;  // with --output-dir
};

Result failed(const char* what, int status) {
    std::fprintf(stderr, "q417cli: %s failed (status %d)\n", what, status);
    return Result::kFailed;
}

Result failed(Run& run, const char* what, int status) {
    run.failure = std::string(what) + " failed";
    return failed(what, status);
}

// One line of output, flushed so that a pipe or `tail -f` sees it at once.
bool write_line(Run& run, const std::string& text) {
    if (run.out == nullptr) {  // a run file that could not be opened again
        errno = EBADF;
        return false;
    }
    if (std::fputs(text.c_str(), run.out) < 0) return false;
    return std::fflush(run.out) == 0;
}

// The library's account of the failed sign-on, and a hint for the usual
// causes.
void report_sign_on_failure(const Run& run, int16_t status) {
    char text[1024] = "";
    const int32_t code = GetLastFailure(text, sizeof text);
    std::fprintf(stderr, "q417cli: sign-on to %s failed (status %d, %d failed sync tries)%s%s\n",
                 run.portName.c_str(), status, run.rec.syncTries, text[0] ? ": " : "", text);
    const std::string hint = q417cli::sign_on_hint(code, text, run.device);
    if (!hint.empty()) std::fprintf(stderr, "q417cli: hint: %s\n", hint.c_str());
}

// ---- the one-line progress display ----

class Progress {
  public:
    explicit Progress(bool enabled)
        : enabled_(enabled), erases_(enabled && q417cli::platform::prepare_progress_terminal()) {}
    void update(long records, long lost, double elapsed, bool haveLast, double lastMv,
                bool force = false) {
        if (!enabled_) return;
        const auto now = std::chrono::steady_clock::now();
        if (!force && drawn_ && now - lastDraw_ < std::chrono::milliseconds(250)) return;
        lastDraw_ = now;
        drawn_ = true;
        const std::string text = q417cli::progress_text(records, lost, elapsed, haveLast, lastMv);
        if (erases_) {
            std::fprintf(stderr, "\r\033[K%s", text.c_str());
        } else {
            // A terminal without the erase sequence: spaces cover what is
            // left of a longer line before.
            const size_t pad = shown_ > text.size() ? shown_ - text.size() : 0;
            std::fprintf(stderr, "\r%s%s", text.c_str(), std::string(pad, ' ').c_str());
        }
        shown_ = text.size();
        std::fflush(stderr);
    }
    void finish() {
        if (enabled_ && drawn_) std::fputc('\n', stderr);
        drawn_ = false;
    }

  private:
    bool enabled_;
    bool erases_;  // the terminal understands "\033[K"
    bool drawn_ = false;
    size_t shown_ = 0;  // length of the line drawn last
    std::chrono::steady_clock::time_point lastDraw_{};
};

// ---- scan ----

enum class ScanEnd { kDone, kSignal, kOverflow, kPortFailed, kOutputFailed, kStalled, kBroker };

Result run_scan(Run& run, const Command& cmd) {
    DeviceParams& rec = run.rec;
    const ScanRequest& req = cmd.scan;
    const bool continuous = req.mode == ScanRequest::Mode::kContinuous;
    const long target = continuous ? -1 : req.samples;

    int16_t st = GetVer();
    if (st != 0) return failed(run, "version query", st);
    const int version = rec.version;

    rec.pollMode = 0;
    SetChanCode();
    ClearVoltageArray();
    rec.scanStatus = 0;
    // The instrument's time starts with the start command.
    const q417cli::platform::WallTime startWall = q417cli::platform::wall_clock_now();
    const auto started = std::chrono::steady_clock::now();
    st = StartScanning(139, 0);
    if (st != 0) {
        // The start may have reached the instrument although its echo did
        // not come back: stop it all the same.
        StopScanning();
        rec.pollMode = 1;
        SetChanCode();
        run.failure = "scan start failed";
        std::fprintf(stderr, "q417cli: scan start failed (status %d): %s\n", st,
                     st == 2 ? "no echo of the start token" : "a wrong echo of the start token");
        return Result::kFailed;
    }
    const double interval = rec.scanInterval;

    if (run.runFile != nullptr) {
        // The file's name takes the start's time, as its metadata does.
        const std::string warning = run.runFile->settle(startWall);
        if (!warning.empty()) std::fprintf(stderr, "q417cli: --output-dir: %s\n", warning.c_str());
        run.out = run.runFile->file();
        run.outName = run.runFile->path();
        if (!run.opt.quiet) std::fprintf(stderr, "recording to %s\n", run.outName.c_str());
    }

    q417cli::ScanMetadata meta;
    meta.program = std::string("q417cli ") + Q417_VERSION;
    meta.start = q417cli::iso8601_utc(startWall);
    meta.port = run.portName;
    meta.device = run.device;
    meta.lineRate = run.opt.lineRate;
    meta.intervalSeconds = interval;
    meta.scanChannel = rec.scanChan;
    meta.instrumentVersion = version;

    using q417cli::platform::is_terminal;
    using q417cli::platform::Stream;
    const bool progressShown = !run.opt.quiet && is_terminal(Stream::kErr) &&
                               (run.out != stdout || !is_terminal(Stream::kOut));
    Progress progress(progressShown);
    long index = 0, lost = 0;
    bool haveLast = false;
    double lastMv = 0;
    int writeErrno = 0;
    auto emit = [&]() {
        Gconv();
        const q417cli::ScanRecord r{index, static_cast<double>(index) * interval, rec.lastCount,
                                    rec.millivolts};
        if (!write_line(run, q417cli::record_line(run.opt.format, r))) {
            writeErrno = errno;
            return false;
        }
        if (run.mqtt != nullptr) {
            std::string json = q417cli::record_line(Format::kJsonl, r);
            json.pop_back();  // the newline
            run.mqtt->record(json);
        }
        ++index;
        haveLast = true;
        lastMv = rec.millivolts;
        return true;
    };

    ScanEnd end = ScanEnd::kDone;
    if (!write_line(run, q417cli::metadata_text(run.opt.format, meta))) {
        writeErrno = errno;
        end = ScanEnd::kOutputFailed;
    }
    if (run.mqtt != nullptr)
        run.mqtt->publish_meta(q417cli::broker_metadata(meta, q417cli::platform::host_name()));
    // One record per interval. Where the port's descriptor can be slept on,
    // the program sleeps until the next record is due (an interval after the
    // last was taken: by then it has come whole and its end is proven), and
    // when it has not come yet, on the descriptor until bytes arrive and then
    // for the time the rest of a record and the silence after it take. Else it
    // naps a quarter of an interval, at most 20 ms. A stop request ends every
    // sleep at once.
    const int napMs = std::max(1, std::min(20, static_cast<int>(interval * 250.0)));
    intptr_t port = -1;
    if (!q417cli::platform::waits_on_port() || GetPortHandle(&port) != 0) port = -1;
    const double characterMs = 10000.0 / static_cast<double>(run.opt.lineRate);
    const int restMs = static_cast<int>((rec.wordCnt + 3) * characterMs) + 2;
    bool bytesCame = false;
    auto lastRecordAt = std::chrono::steady_clock::now();
    auto nextDue = lastRecordAt;
    const double overdue = interval + 1.0;
    // No sleep outlasts the point where a record is overdue, nor (for the
    // broker's batches and reconnections) a second.
    auto wait_ms_until = [&](std::chrono::steady_clock::time_point t) {
        const auto limit = std::min(
            t, lastRecordAt + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(overdue)));
        const double ms =
            std::chrono::duration<double, std::milli>(limit - std::chrono::steady_clock::now())
                .count();
        return std::max(0, std::min(1000, static_cast<int>(std::ceil(ms))));
    };
    while (end == ScanEnd::kDone) {
        if (target >= 0 && index >= target) break;
        if (stop_requested()) {
            end = ScanEnd::kSignal;
            break;
        }
        if (run.mqtt != nullptr) {
            if (!run.mqtt->fatal().empty()) {
                end = ScanEnd::kBroker;
                break;
            }
            run.mqtt->tick();
        }
        const int32_t queued = GetNumScansInBuffer();
        if (queued < 0) {
            end = rec.scanStatus == 3 ? ScanEnd::kOverflow : ScanEnd::kPortFailed;
            break;
        }
        if (queued == 0) {
            if (seconds_since(lastRecordAt) > overdue) {
                // A record is overdue: take what there is of it, waiting out
                // its own deadline; a part-record is dropped and counted.
                st = GetOneScan();
                if (st == 0) {
                    lastRecordAt = std::chrono::steady_clock::now();
                    if (!emit()) end = ScanEnd::kOutputFailed;
                } else if (st == 2) {
                    end = ScanEnd::kOverflow;
                } else {
                    ++lost;
                    if (seconds_since(lastRecordAt) > 3 * overdue) end = ScanEnd::kStalled;
                }
                continue;
            }
            progress.update(index, lost, seconds_since(started), haveLast, lastMv);
            if (port < 0) {
                sleep_ms(napMs);
            } else if (std::chrono::steady_clock::now() < nextDue) {
                q417cli::platform::wait_for_port(-1, wait_ms_until(nextDue));
            } else if (bytesCame) {
                bytesCame = false;
                q417cli::platform::wait_for_port(-1, restMs);
            } else {
                bytesCame = q417cli::platform::wait_for_port(
                    port, wait_ms_until(std::chrono::steady_clock::time_point::max()));
            }
            continue;
        }
        for (int32_t k = 0; k < queued && (target < 0 || index < target); ++k) {
            if (stop_requested()) break;  // the drain after the request takes the rest
            st = GetOneScan();
            if (st == 2) {
                end = ScanEnd::kOverflow;
                break;
            }
            if (st != 0) {
                ++lost;
                break;
            }
            lastRecordAt = std::chrono::steady_clock::now();
            nextDue =
                lastRecordAt + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(interval));
            bytesCame = false;
            if (!emit()) {
                end = ScanEnd::kOutputFailed;
                break;
            }
        }
        progress.update(index, lost, seconds_since(started), haveLast, lastMv);
    }

    if (end == ScanEnd::kSignal) {
        // What arrived before the stop is kept: the complete records queued
        // at the request, and no more. An instrument that never pauses (or a
        // line faster than the host reads) keeps the queue full for ever, so
        // the drain is bounded in time as well: the stop always wins.
        const auto drainEnd = std::chrono::steady_clock::now() + kStopDrainTime;
        for (int32_t left = GetNumScansInBuffer(); left > 0 && (target < 0 || index < target) &&
                                                   std::chrono::steady_clock::now() < drainEnd;
             --left) {
            if (GetOneScan() != 0 || !emit()) break;
        }
    }
    bool stopConfirmed = false;
    for (int tries = 0; tries < 3 && !stopConfirmed; ++tries) stopConfirmed = StopScanning() == 0;
    rec.pollMode = 1;
    SetChanCode();
    progress.update(index, lost, seconds_since(started), haveLast, lastMv, true);
    progress.finish();
    if (!stopConfirmed && end != ScanEnd::kPortFailed) {
        std::fprintf(stderr, "q417cli: the instrument did not confirm the end of the scan\n");
    }

    const std::string kept = std::to_string(index) + " record" + (index == 1 ? "" : "s");
    switch (end) {
        case ScanEnd::kDone:
            return Result::kOk;
        case ScanEnd::kSignal:
            if (!run.opt.quiet) {
                std::fprintf(stderr, "q417cli: scan stopped by %s after %s%s\n",
                             q417cli::platform::stop_name(), kept.c_str(),
                             continuous ? "" : (" of " + std::to_string(target)).c_str());
            }
            return continuous ? Result::kEndedBySignal : Result::kStopped;
        case ScanEnd::kBroker:
            run.failure = "the broker refused the logger: " + run.mqtt->fatal();
            std::fprintf(stderr, "q417cli: broker %s: %s; %s kept in %s\n",
                         run.mqtt->broker().c_str(), run.mqtt->fatal().c_str(), kept.c_str(),
                         run.outName.c_str());
            return Result::kFailed;
        case ScanEnd::kOverflow:
            run.failure = "the receive queue overflowed";
            std::fprintf(stderr,
                         "q417cli: the receive queue overflowed: the instrument sent records "
                         "faster than they were read; %s kept in %s\n",
                         kept.c_str(), run.outName.c_str());
            return Result::kFailed;
        case ScanEnd::kPortFailed:
            run.failure = "the port stopped answering";
            std::fprintf(stderr, "q417cli: the port stopped answering during the scan; %s kept\n",
                         kept.c_str());
            return Result::kFailed;
        case ScanEnd::kOutputFailed:
            run.failure = "cannot write to " + run.outName + ": " + std::strerror(writeErrno);
            std::fprintf(stderr, "q417cli: cannot write to %s: %s; %s written\n",
                         run.outName.c_str(), std::strerror(writeErrno), kept.c_str());
            return Result::kFailed;
        case ScanEnd::kStalled:
            run.failure = "no record from the instrument";
            std::fprintf(stderr,
                         "q417cli: no record from the instrument for %.1f s; %s kept (check the "
                         "cable and the instrument's power)\n",
                         seconds_since(lastRecordAt), kept.c_str());
            return Result::kFailed;
    }
    return Result::kFailed;
}

// ---- the other commands ----

Result run_info(Run& run) {
    DeviceParams& rec = run.rec;
    std::printf("port: %s\n", run.portName.c_str());
    std::printf("device: %s\n", run.portDisplay.c_str());
    const q417cli::platform::AdapterDetails adapter =
        q417cli::platform::adapter_details(run.device);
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
    const long ticks = rec.intervalLo + 256L * rec.intervalMid + 65536L * rec.intervalHi + 1;
    std::printf("scan interval: %.9g s (%ld ticks)\n", rec.scanInterval, ticks);
    std::fflush(stdout);
    if (!adapter.hint.empty()) std::fprintf(stderr, "q417cli: hint: %s\n", adapter.hint.c_str());
    return ok ? Result::kOk : Result::kFailed;
}

Result run_command(Run& run, const Command& cmd) {
    DeviceParams& rec = run.rec;
    const std::string& name = cmd.name;
    if (name == "read") {
        for (long k = 0; k < cmd.number; ++k) {
            if (stop_requested()) return Result::kStopped;
            const int16_t st = GetConversion();
            if (st != 0) return failed("reading", st);
            std::printf("%.4f mV\n", rec.millivolts);
            std::fflush(stdout);
        }
        return Result::kOk;
    }
    if (name == "chan") {
        rec.pollChan = static_cast<int16_t>(cmd.number);
        if (SetChanCode() != 0) return failed("channel select", 1);
        ClearVoltageArray();
        return Result::kOk;
    }
    if (name == "scanchan") {
        rec.scanChan = static_cast<int16_t>(cmd.number);
        return Result::kOk;
    }
    if (name == "scan") return run_scan(run, cmd);
    if (name == "info") return run_info(run);
    if (name == "cal") {
        const int16_t st = SysCal();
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

// The record every run signs on with.
void fill_record(Run& run) {
    DeviceParams& rec = run.rec;
    rec = DeviceParams{};
    rec.comPort = static_cast<int16_t>(run.opt.com - 1);
    rec.scanInterval = run.opt.interval;
    rec.scanChan = 0;
    rec.pollChan = 0;
    rec.subSample = q417cli::kSubSample;
    rec.wordCnt = q417cli::kWordCnt;
    rec.gain = 1.0;
    rec.convCycles = q417cli::kConvCycles;
    rec.modeRegLo = 2;
    rec.modeRegMid = 128;
    rec.adModeMid = 128;
    rec.baudCode = static_cast<int16_t>(run.opt.baudCode);
    rec.avgCount = static_cast<int32_t>(run.opt.avg);
    rec.pollMode = 1;
    rec.inQueueSize = 32767;
}

int stop_status() {
    return q417cli::platform::stop_exit_status();
}

}  // namespace

int main(int argc, char** argv) {
    Run run;
    const std::string error = q417cli::parse_arguments(argc, argv, &run.opt);
    if (!error.empty()) {
        std::fprintf(stderr, "q417cli: %s\n%s\n", error.c_str(), kUsageLine);
        return kExitUsage;
    }
    const Options& opt = run.opt;
    if (opt.help) {
        // In one write: a reader that stops at the first line it wants
        // (grep -q) then leaves no second write to end in SIGPIPE.
        static char helpBuffer[1 << 16];
        std::setvbuf(stdout, helpBuffer, _IOFBF, sizeof helpBuffer);
        std::fputs(help_text().c_str(), stdout);
        return kExitOk;
    }
    if (opt.version) {
        std::printf("q417cli %s\n", Q417_VERSION);
        return kExitOk;
    }
    if (!opt.needsInstrument()) {
        std::fputs(q417cli::platform::ports_listing().c_str(), stdout);
        return kExitOk;
    }

    run.portName = "COM" + std::to_string(opt.com);
    const q417cli::platform::PortTarget target =
        q417cli::platform::resolve_port(static_cast<int>(opt.com - 1), opt.port);
    run.portDisplay = target.display;
    run.device = target.device;
    if (target.systemConsole) {
        // The serial-port fallback of a COM name can land on the machine's
        // console; talking the instrument's protocol there helps no one.
        std::fprintf(stderr,
                     "q417cli: %s leads to %s, the system console: give the instrument's device "
                     "with --port PATH or a %s link here ('q417cli ports' lists the devices)\n%s\n",
                     run.portName.c_str(), run.device.c_str(), run.portName.c_str(), kUsageLine);
        return kExitUsage;
    }
    // The output file is the last argument to check: it must be writable
    // before the port is touched.
    bool createdOutput = false;
    if (!opt.output.empty() && opt.output != "-") {
        const std::string refused = q417cli::platform::output_path_refusal(opt.output);
        if (!refused.empty()) {
            std::fprintf(stderr, "q417cli: -o %s: %s\n%s\n", opt.output.c_str(), refused.c_str(),
                         kUsageLine);
            return kExitUsage;
        }
        createdOutput = !q417cli::platform::path_exists(opt.output);
        run.out = std::fopen(opt.output.c_str(), "w");
        if (run.out == nullptr) {
            std::fprintf(stderr, "q417cli: -o %s: %s\n%s\n", opt.output.c_str(),
                         std::strerror(errno), kUsageLine);
            return kExitUsage;
        }
        run.outName = opt.output;
    }
    std::string createdPath = createdOutput ? opt.output : std::string();
    q417cli::RunFile runFile;
    if (!opt.outputDir.empty()) {
        // A new file per run, never one that exists: a restarted logger
        // writes beside the recording of the run before. Named again when
        // the scan starts.
        const std::string refused =
            runFile.create(opt.outputDir, opt.port.empty() ? run.portName : opt.port, opt.format,
                           q417cli::platform::wall_clock_now());
        if (!refused.empty()) {
            std::fprintf(stderr, "q417cli: --output-dir %s: %s\n%s\n", opt.outputDir.c_str(),
                         refused.c_str(), kUsageLine);
            return kExitUsage;
        }
        run.out = runFile.file();
        run.outName = runFile.path();
        run.runFile = &runFile;
        createdPath = runFile.path();
    }
    // Leaves no empty file behind when the run ends before the scan.
    const auto dropOutput = [&] {
        if (run.out != stdout) std::fclose(run.out);
        run.out = stdout;
        if (!createdPath.empty()) q417cli::platform::remove_file(createdPath);
    };

    // The broker: its files and credentials are arguments too, checked
    // before the port; then the connection, so that a wrong password, a
    // refused connection or a TLS failure ends the run before the
    // instrument is touched.
    std::unique_ptr<q417cli::MqttPublisher> mqtt;
    if (!opt.mqttUrl.empty()) {
        const auto usage = [&](const std::string& what) {
            std::fprintf(stderr, "q417cli: %s\n%s\n", what.c_str(), kUsageLine);
            dropOutput();
            return kExitUsage;
        };
        if (!q417cli::mqtt_supported())
            return usage("--mqtt: this q417cli was built without MQTT support (libmosquitto)");
        const std::pair<const char*, const std::string*> files[] = {
            {"--mqtt-cafile", &opt.mqttCafile},
            {"--mqtt-cert", &opt.mqttCert},
            {"--mqtt-key", &opt.mqttKey}};
        for (const auto& [option, file] : files) {
            if (file->empty()) continue;
            FILE* f = std::fopen(file->c_str(), "rb");
            if (f == nullptr)
                return usage(std::string(option) + " " + *file + ": " + std::strerror(errno));
            std::fclose(f);
        }
        q417cli::MqttConfig cfg;
        const std::string why =
            q417cli::load_mqtt_credentials(opt.mqttAuth, std::getenv("Q417_MQTT_USERNAME"),
                                           std::getenv("Q417_MQTT_PASSWORD"), &cfg.credentials);
        if (!why.empty()) {
            return usage(opt.mqttAuth.empty() ? "--mqtt: " + why
                                              : "--mqtt-auth " + opt.mqttAuth + ": " + why);
        }
        cfg.url = opt.mqtt;
        cfg.caFile = opt.mqttCafile;
        cfg.certFile = opt.mqttCert;
        cfg.keyFile = opt.mqttKey;
        cfg.queueLimit = opt.mqttQueue;
        cfg.batchSeconds = opt.mqttBatch;
        cfg.clientId = q417cli::mqtt_client_id(q417cli::platform::host_name(),
                                               opt.port.empty() ? run.portDisplay : opt.port);
        mqtt = std::make_unique<q417cli::MqttPublisher>(cfg);
        // A stop request while the broker is slow to answer ends the wait.
        q417cli::platform::install_stop_handlers();
        const std::string refused = mqtt->connect(10000, [] { return stop_requested(); });
        if (!refused.empty()) {
            std::fprintf(stderr, "q417cli: %s\n", refused.c_str());
            dropOutput();
            return stop_requested() ? stop_status() : kExitFailure;
        }
        run.mqtt = mqtt.get();
    }

    q417cli::platform::install_stop_handlers();
    fill_record(run);
    if (!opt.port.empty()) SetPortDevice(run.rec.comPort, opt.port.c_str());
    SetPtrs(&run.rec, 0, nullptr);

    const int16_t signOn = SignOn(0, static_cast<uint8_t>(opt.debug));
    if (signOn != 0) {
        report_sign_on_failure(run, signOn);
        CloseDevice();
        dropOutput();
        if (mqtt) mqtt->finish("failed: sign-on to " + run.portName + " failed", 5000);
        return stop_requested() ? stop_status() : kExitFailure;
    }
    if (!opt.quiet) {
        std::fprintf(stderr, "signed on to %s at %ld baud\n", run.portName.c_str(), opt.lineRate);
    }
    ClearVoltageArray();

    Result result = Result::kOk;
    for (const Command& cmd : opt.commands) {
        if (stop_requested()) {
            result = Result::kStopped;
            break;
        }
        result = run_command(run, cmd);
        if (result != Result::kOk) break;
    }
    CloseDevice();
    std::fflush(stdout);
    bool closeFailed = false;
    if (run.out != stdout && run.out != nullptr && std::fclose(run.out) != 0) {
        std::fprintf(stderr, "q417cli: cannot write to %s: %s\n", run.outName.c_str(),
                     std::strerror(errno));
        closeFailed = true;
    }
    if (mqtt) {
        // What the broker has not taken yet goes now; the status says how
        // the run ended.
        if (result == Result::kFailed && run.failure.empty()) run.failure = "a command failed";
        const std::string status =
            result == Result::kFailed ? "failed: " + run.failure : std::string("stopped");
        const long undelivered = mqtt->finish(status, 5000);
        const long dropped = mqtt->dropped();
        if (dropped > 0 || undelivered > 0) {
            std::fprintf(stderr,
                         "q417cli: broker %s: %ld records dropped at the --mqtt-queue bound of "
                         "%ld, %ld not confirmed by the broker%s%s\n",
                         mqtt->broker().c_str(), dropped, opt.mqttQueue, undelivered,
                         "; every record is in ", run.outName.c_str());
            return kExitFailure;
        }
    }
    if (closeFailed) return kExitFailure;
    switch (result) {
        case Result::kOk:
            return stop_requested() ? stop_status() : kExitOk;
        case Result::kEndedBySignal:
            return kExitOk;
        case Result::kStopped:
            return stop_status();
        case Result::kFailed:
            return kExitFailure;
    }
    return kExitFailure;
}
