// q417sim: serves the virtual instrument on a pseudo-terminal until SIGINT or
// SIGTERM; SIGUSR1 and the --unplug schedule take its adapter off the bus and
// bring it back.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "plug_schedule.h"
#include "q417_version.h"
#include "virtual_instrument.h"

namespace {

// The defaults, ranges and value forms are typed out by hand and have to change together with the
// option chain in main().
const char* kUsage =
    "Usage: q417sim [options]\n"
    "Serves the data-acquisition instrument's wire protocol on a pseudo-terminal\n"
    "and prints the terminal's path. Stops on SIGINT or SIGTERM.\n"
    "\n"
    "SIGUSR1 unplugs the USB-serial adapter between the instrument and the host,\n"
    "and the next SIGUSR1 plugs it back in, as --unplug does on a schedule.\n"
    "Unplugged, the terminal vanishes, so that a host holding it sees a hang-up,\n"
    "and the link is left pointing at the vanished node; plugged back in, a new\n"
    "terminal comes up and the link is re-pointed at it in one step. The\n"
    "instrument keeps its power and its state: a running scan keeps to its timer\n"
    "and goes on, its records lost while the adapter is off the bus.\n"
    "\n"
    "Port:\n"
    "  --link PATH              create the symlink PATH to the terminal (e.g. ./COM1);\n"
    "                           removed again on exit; an existing PATH is refused\n"
    "  --no-pacing              answer at once instead of at the line speed\n"
    "  --baud N                 fixed line speed; a host at another speed gets garbage\n"
    "                           (default: follow the host's speed)\n"
    "  --trace                  print every packet in both directions\n"
    "  --delivery MODEL         how the port hands bytes on to the host, as a serial\n"
    "                           adapter does: pass-through (each byte as it comes, as\n"
    "                           a UART does; the default), latency-timer:MS[:BYTES]\n"
    "                           (a packet each time the timer runs out, as USB\n"
    "                           adapters do: 16 ms by default, 1 in low-latency\n"
    "                           mode) or idle-flush:CHARS[:BYTES] (a packet once the\n"
    "                           line has been quiet for CHARS characters); a packet\n"
    "                           that reaches BYTES (default 62) goes at once\n"
    "  --unplug AT:FOR[,AT:FOR...]\n"
    "                           unplug the adapter AT seconds after the start for\n"
    "                           FOR seconds; the outages in order, each after the\n"
    "                           one before has ended\n"
    "\n"
    "Instrument:\n"
    "  --word-size N            data bytes per reading, 2 or 3 (default 3)\n"
    "  --device-version N       the version byte (default 17)\n"
    "  --digital-in N           what the digital input port reads (default 0)\n"
    "  --zero-count X           count at 0 mV (default 100)\n"
    "  --counts-per-mv X        counts per millivolt (default 1677.7216)\n"
    "  --seed N                 seed of the noise and garbage generator\n"
    "  --clock-ppm PPM          the scan timer's oscillator is PPM parts per million\n"
    "                           fast (positive: each interval is the programmed one\n"
    "                           x (1 - PPM/1e6), records come more often) or slow\n"
    "                           (negative); -10000..10000, default 0; the conversion\n"
    "                           time does not follow it\n"
    "  --signal CH=SOURCE       input of channel CH (0, 1, 6, 7, ...):\n"
    "                             const:MV\n"
    "                             sine:AMPLITUDE_MV:FREQUENCY_HZ:OFFSET_MV\n"
    "                             ramp:FROM_MV:TO_MV:PERIOD_S\n"
    "                           (default: every channel 0 mV, channel 6 5000 mV)\n"
    "  --noise CH=MV            Gaussian noise of this standard deviation on CH\n"
    "\n"
    "Faults (KEY is a command byte such as 129, or sync, speed, mode-echo, echo-test):\n"
    "  --silent                 answer nothing at all\n"
    "  --never-sync             never answer 3 to a lone 0\n"
    "  --wrong-speed-echo K     echo a wrong speed code the next K times\n"
    "  --mode-echo-fault I=V    byte I (0..2) of the mode echo is sent as V\n"
    "  --wrong-echo KEY=V       the first byte of that reply is sent as V\n"
    "  --cut-reply KEY=K        only the first K bytes of that reply are sent\n"
    "  --delay-reply KEY=MS     that reply leaves MS milliseconds late\n"
    "  --garbage RATE           inject random bytes, RATE per second on average\n"
    "  --flood-scan             send scan records back to back, ignoring the interval\n"
    "\n"
    "  --help                   show this text and exit\n"
    "  --version                show the version and exit\n";

// Accepts a whole string as one integer in decimal, hex or octal: 0x81 is 129 and 010 is 8. *out
// is written only on success. The empty string needs its own test, because strtol would stop at
// its end and pass it as 0.
bool parseNumber(const std::string& s, long* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    // strtol reports overflow through errno and never clears it, so a leftover value would fail a
    // good number.
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

// Same rules as parseNumber() for a double: the whole string must be used, and *out stays as it
// was on failure.
bool parseReal(const std::string& s, double* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(s.c_str(), &end);
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

// Cuts at the first =, so 6=const:100 gives 6 and const:100. Either part may come back empty, and
// later = signs stay in the right part.
bool splitPair(const std::string& s, std::string* left, std::string* right) {
    size_t eq = s.find('=');
    if (eq == std::string::npos) return false;
    *left = s.substr(0, eq);
    *right = s.substr(eq + 1);
    return true;
}

// Turns a reply's name or a command byte into the key under which its faults are stored, so sync
// gives kReplySync and 129 or 0x81 gives 129. Numbers outside 0 to 255 are refused, and *key is
// then left alone.
bool parseKey(const std::string& s, int* key) {
    if (s == "sync")
        *key = q417sim::kReplySync;
    else if (s == "speed")
        *key = q417sim::kReplySpeedCode;
    else if (s == "mode-echo")
        *key = q417sim::kReplyModeEcho;
    else if (s == "echo-test")
        *key = q417sim::kReplyEchoTest;
    else {
        long v;
        if (!parseNumber(s, &v) || v < 0 || v > 255) return false;
        *key = int(v);
    }
    return true;
}

// Formats bytes as two hex digits each, parted by spaces: 3 and 255 become 03 FF.
std::string hex(const std::vector<uint8_t>& bytes) {
    std::string s;
    char b[4];
    for (uint8_t x : bytes) {
        std::snprintf(b, sizeof b, "%02X ", x);
        s += b;
    }
    // Drops the trailing space; pop_back() on an empty string is undefined, hence the test.
    if (!s.empty()) s.pop_back();
    return s;
}

// Reports a usage error and returns the exit status 2 for main() to pass on; failures to open the
// terminal or create the link give 1 instead.
int fail(const std::string& what) {
    std::fprintf(stderr, "q417sim: %s\nTry 'q417sim --help'.\n", what.c_str());
    return 2;
}

}  // namespace

// Reads all options before anything starts, blocks the signals, starts the instrument and then
// loops in sigtimedwait(), which serves at once as the timer for the plug schedule and the trace
// and as the place where signals are handled. The schedule and SIGUSR1 both act through
// setPlugged().
int main(int argc, char** argv) {
    q417sim::SimOptions opt;
    std::string link;
    bool trace = false;
    // Kept apart from opt.signals until the loop is done, so that --signal and --noise for one
    // channel work in either order.
    std::map<int, double> noise;
    std::vector<q417sim::PlugStep> plugSteps;

    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Fetches the option's argument and moves i on, so the loop does not read it as an option.
        // Returns false, with *v unchanged, when the command line ends first.
        auto value = [&](std::string* v) {
            if (i + 1 >= argc) return false;
            *v = argv[++i];
            return true;
        };
        std::string v, l, r;
        long n = 0;
        double x = 0;
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (a == "--version") {
            std::printf("q417sim %s\n", Q417_VERSION);
            return 0;
        } else if (a == "--link") {
            // An empty path is refused because an empty link means, further down, that no link was
            // asked for.
            if (!value(&link) || link.empty()) return fail("--link needs a path");
        } else if (a == "--no-pacing") {
            opt.pacing = false;
        } else if (a == "--trace") {
            trace = true;
        } else if (a == "--unplug") {
            if (!value(&v) || !q417sim::parseUnplugSchedule(v, &plugSteps))
                return fail(
                    "bad --unplug (expected AT:FOR[,AT:FOR...] in seconds, FOR above 0, "
                    "each outage after the one before)");
        } else if (a == "--delivery") {
            if (!value(&v) || !q417sim::Delivery::parse(v, &opt.delivery))
                return fail(
                    "bad --delivery (expected pass-through, latency-timer:MS[:BYTES] or "
                    "idle-flush:CHARS[:BYTES])");
        } else if (a == "--baud") {
            if (!value(&v) || !parseNumber(v, &n) || n <= 0) return fail("bad --baud");
            opt.lineBaud = n;
        } else if (a == "--word-size") {
            if (!value(&v) || !parseNumber(v, &n) || (n != 2 && n != 3))
                return fail("--word-size must be 2 or 3");
            opt.wordSize = int(n);
        } else if (a == "--device-version") {
            if (!value(&v) || !parseNumber(v, &n) || n < 0 || n > 255)
                return fail("bad --device-version");
            opt.version = uint8_t(n);
        } else if (a == "--digital-in") {
            if (!value(&v) || !parseNumber(v, &n) || n < 0 || n > 255)
                return fail("bad --digital-in");
            opt.digitalInput = uint8_t(n);
        } else if (a == "--zero-count") {
            if (!value(&v) || !parseReal(v, &x)) return fail("bad --zero-count");
            opt.zeroCount = x;
        } else if (a == "--counts-per-mv") {
            if (!value(&v) || !parseReal(v, &x)) return fail("bad --counts-per-mv");
            opt.countsPerMv = x;
        } else if (a == "--seed") {
            if (!value(&v) || !parseNumber(v, &n)) return fail("bad --seed");
            opt.seed = unsigned(n);
        } else if (a == "--clock-ppm") {
            // Each bound is tested as a negated comparison because strtod accepts nan, and an
            // ordered comparison with nan is false: a plain test for x below or above a bound
            // would let it pass.
            if (!value(&v) || !parseReal(v, &x) || !(x >= -q417sim::kMaxClockPpm) ||
                !(x <= q417sim::kMaxClockPpm))
                return fail("--clock-ppm must be a number from -10000 to 10000");
            opt.clockPpm = x;
        } else if (a == "--signal") {
            q417sim::SignalSource src;
            if (!value(&v) || !splitPair(v, &l, &r) || !parseNumber(l, &n) || n < 0 || n > 15 ||
                !q417sim::parseSignalSource(r, &src))
                return fail("bad --signal (expected CH=const:MV, CH=sine:A:F:O or CH=ramp:A:B:P)");
            opt.signals[int(n)] = src;
        } else if (a == "--noise") {
            if (!value(&v) || !splitPair(v, &l, &r) || !parseNumber(l, &n) || n < 0 || n > 15 ||
                !parseReal(r, &x) || x < 0)
                return fail("bad --noise (expected CH=MV)");
            noise[int(n)] = x;
        } else if (a == "--silent") {
            opt.faults.silent = true;
        } else if (a == "--never-sync") {
            opt.faults.neverSync = true;
        } else if (a == "--wrong-speed-echo") {
            if (!value(&v) || !parseNumber(v, &n) || n < 0) return fail("bad --wrong-speed-echo");
            opt.faults.wrongSpeedEchoes = int(n);
        } else if (a == "--mode-echo-fault") {
            long idx;
            if (!value(&v) || !splitPair(v, &l, &r) || !parseNumber(l, &idx) || idx < 0 ||
                idx > 2 || !parseNumber(r, &n) || n < 0 || n > 255)
                return fail("bad --mode-echo-fault (expected INDEX=VALUE)");
            opt.faults.modeEchoIndex = int(idx);
            opt.faults.modeEchoValue = uint8_t(n);
        } else if (a == "--wrong-echo" || a == "--cut-reply" || a == "--delay-reply") {
            int key;
            if (!value(&v) || !splitPair(v, &l, &r) || !parseKey(l, &key) || !parseNumber(r, &n) ||
                n < 0)
                return fail("bad " + a + " (expected KEY=NUMBER)");
            // operator[] makes the entry on first use and returns it afterwards, so several
            // options for one key add up: --cut-reply 129=2 and --delay-reply 129=500 send two
            // bytes half a second late.
            q417sim::ReplyFault& f = opt.faults.replies[key];
            if (a == "--wrong-echo") {
                if (n > 255) return fail("--wrong-echo value must be 0..255");
                f.wrongFirstByte = int(n);
            } else if (a == "--cut-reply") {
                f.cutAfter = int(n);
            } else {
                f.delayMs = int(n);
            }
        } else if (a == "--garbage") {
            if (!value(&v) || !parseReal(v, &x) || x < 0) return fail("bad --garbage");
            opt.faults.garbageRate = x;
        } else if (a == "--flood-scan") {
            opt.faults.floodScan = true;
        } else {
            return fail("unknown option " + a);
        }
    }
    // Noise needs a source to sit on. A channel without an entry gets a constant one with the
    // default the usage text gives, 5000 mV for channel 6 and 0 mV for the others, while a channel
    // that has one keeps it and only gains the noise.
    for (auto [ch, mv] : noise) {
        auto it = opt.signals.find(ch);
        if (it == opt.signals.end())
            it = opt.signals.emplace(ch, q417sim::SignalSource::constant(ch == 6 ? 5000 : 0)).first;
        it->second.noiseMv = mv;
    }

    // The instrument's thread inherits this mask, so the signals come only here.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    // Blocking also keeps the signals pending until sigtimedwait() picks them up; unblocked,
    // SIGINT, SIGTERM and SIGUSR1 would each end the process by default, without sim.stop().
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    q417sim::VirtualInstrument sim(opt);
    if (!sim.start()) {
        std::fprintf(stderr, "q417sim: cannot open a pseudo-terminal: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("q417sim: serving %s\n", sim.slavePath().c_str());
    if (!link.empty()) {
        int err = 0;
        if (!sim.createLink(link, &err)) {
            std::fprintf(stderr, "q417sim: cannot create the link %s: %s\n", link.c_str(),
                         std::strerror(err));
            sim.stop();
            return 1;
        }
        std::printf("q417sim: link %s -> %s\n", link.c_str(), sim.slavePath().c_str());
    }
    // stdout is fully buffered when it goes to a pipe or file, so without this a program waiting
    // for the terminal's path would not see it yet.
    std::fflush(stdout);

    // Brings the adapter to the wanted state, by signal or by schedule. Asking for the state it is
    // already in does nothing, so a scheduled unplug that falls into an outage begun with SIGUSR1
    // changes nothing.
    auto setPlugged = [&](bool in) {
        if (in == sim.state().pluggedIn) return;
        if (!in) {
            // The path is read before unplugging, since the terminal is gone afterwards.
            const std::string gone = sim.slavePath();
            if (sim.unplug()) std::printf("q417sim: unplugged %s\n", gone.c_str());
        } else {
            int linkError = 0;
            sim.replug(&linkError);
            // Success is read from the state, not from linkError, which reports only on the link.
            // If the adapter is still unplugged, the next SIGUSR1 tries again.
            if (!sim.state().pluggedIn) {
                std::fprintf(stderr, "q417sim: cannot open a pseudo-terminal: %s\n",
                             std::strerror(errno));
            } else {
                std::printf("q417sim: replugged, serving %s\n", sim.slavePath().c_str());
                if (linkError != 0)
                    std::fprintf(stderr, "q417sim: cannot re-point the link %s: %s\n", link.c_str(),
                                 std::strerror(linkError));
                else if (!link.empty())
                    std::printf("q417sim: link %s -> %s\n", link.c_str(), sim.slavePath().c_str());
            }
        }
        std::fflush(stdout);
    };

    uint64_t nextSeq = 1;
    size_t nextStep = 0;
    const int64_t t0 = q417sim::VirtualInstrument::nowUs();
    for (;;) {
        // Waits at most 100 ms, so that trace output keeps coming without signals, and less when a
        // scheduled step is nearer: one 30 ms ahead gives 30000 us, and an overdue one gives 0,
        // which only polls for a signal.
        int64_t waitUs = 100000;
        if (nextStep < plugSteps.size())
            waitUs = std::clamp<int64_t>(
                t0 + plugSteps[nextStep].atUs - q417sim::VirtualInstrument::nowUs(), 0, waitUs);
        timespec tick{0, long(waitUs) * 1000};
        // Returns -1 when the time runs out, which matches no signal below, so the schedule and
        // the trace still get their turn.
        int sig = sigtimedwait(&signals, nullptr, &tick);
        if (sig == SIGINT || sig == SIGTERM) break;
        if (sig == SIGUSR1) setPlugged(!sim.state().pluggedIn);
        const int64_t now = q417sim::VirtualInstrument::nowUs();
        // Takes each step that is due, in order, so that a pass that comes late still carries out
        // an unplug and its replug one after the other.
        for (; nextStep < plugSteps.size() && t0 + plugSteps[nextStep].atUs <= now; ++nextStep)
            setPlugged(!plugSteps[nextStep].unplug);
        if (!trace) continue;
        for (const auto& p : sim.traceSince(nextSeq)) {
            using Dir = q417sim::TracePacket::Dir;
            const bool toHost = p.dir == Dir::SimToHost;
            // Packets are printed in seq order, so an unsent reply holds back those after it. With
            // 5 done, 6 waiting and 7 done, this pass prints 5 and leaves nextSeq at 6, and a
            // later one prints 6 and 7.
            if (toHost && p.lastUs < 0) break;  // still on its way: print it next time
            nextSeq = p.seq + 1;
            // A lost reply has a lastUs of 0; the clamp to t0 prints it at 0.000 instead of at a
            // large negative time.
            const int64_t t = (toHost ? std::max<int64_t>(p.lastUs, t0) : p.firstUs) - t0;
            if (p.dir == Dir::Event)
                std::printf("%10.3f -- %s\n", double(t) / 1000.0, p.kind.c_str());
            else
                std::printf("%10.3f %s %-22s %s\n", double(t) / 1000.0, toHost ? "<-" : "->",
                            p.kind.c_str(), hex(p.bytes).c_str());
        }
        std::fflush(stdout);
    }
    // Reached once SIGINT or SIGTERM has ended the loop, so the instrument is stopped before the
    // process exits.
    sim.stop();
    std::printf("q417sim: stopped\n");
    return 0;
}
