/*
 * Turns the command line into an Options, or into one message that says why it is refused; an
 * empty string means accepted. parse_arguments walks the words once: options go straight into
 * Options, while commands are queued with their positional words as raw text. After the walk
 * finish_command turns those words into numbers, and then the checks that span several options
 * run, since options may come in any order. The first problem ends the parse, so a caller must not
 * use the Options after a message.
 */
#include "cli_options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli_help.h"
#include "scan_timing.h"

namespace q417cli {

namespace {

// Reads a decimal integer within lo..hi, both included. The whole text must be used up: "12x"
// stops strtol at the x and is refused. errno is cleared first because strtol sets it on overflow
// but does not reset it, so a stale value would refuse a good number. On failure *out keeps its
// old value.
bool parse_long(const std::string& text, long lo, long hi, long* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

// Works as parse_long does, for reals and without bounds. strtod also accepts "inf" and "nan",
// which the isfinite test refuses; callers check the sign and range themselves.
bool parse_real(const std::string& text, double* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// Lets the parser tell a negative number from an option: "-5" counts as a number, "-q" does not.
bool looks_like_number(const std::string& s) {
    double x = 0;
    return parse_real(s, &x);
}

// A format with a single conversion ignores b, which printf allows. Text beyond 159 characters is
// cut off.
std::string format(const char* fmt, double a, double b = 0) {
    char buf[160];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

// Positional arguments each command takes: required first, then optional.
struct Grammar {
    const char* name;
    int required;
    int optional;
};
// The one list of known commands. finish_command and the checks at the end of parse_arguments
// compare against these same spellings, so a renamed or added command must be carried through
// there too.
constexpr Grammar kGrammar[] = {
    {"read", 0, 1},   {"chan", 1, 0},  {"scan", 0, 1},  {"scanchan", 1, 0}, {"cal", 0, 0},
    {"digout", 1, 0}, {"digin", 0, 0}, {"dac", 2, 0},   {"version", 0, 0},  {"checksum", 0, 0},
    {"echo", 0, 1},   {"info", 0, 0},  {"ports", 0, 0}, {"doctor", 0, 0},
};

const Grammar* grammar_of(const std::string& word) {
    for (const Grammar& g : kGrammar)
        if (word == g.name) return &g;
    return nullptr;
}

// A command whose words are not yet checked. It waits until all options are read because a later
// --time or --samples can still change its scan request. grammar points into kGrammar and is set
// before the entry is queued.
struct Pending {
    Command command;
    std::vector<std::string> args;
    const Grammar* grammar = nullptr;
};

// The range check of parse_long lets 2 to 5 through; this one takes them out.
bool valid_channel(long c) {
    return c == 0 || c == 1 || c == 6 || c == 7;
}

// Checks one command's positional arguments and stores them.
std::string finish_command(Pending& p) {
    Command& c = p.command;
    const std::string& n = c.name;
    const auto arg = [&](size_t i) { return i < p.args.size() ? p.args[i] : std::string(); };
    // Only chan, scanchan, digout and dac have required arguments, so the last return can speak
    // for dac alone. A new command with required arguments needs its own message here.
    if (static_cast<int>(p.args.size()) < p.grammar->required) {
        if (n == "chan" || n == "scanchan") return n + ": needs a channel 0, 1, 6 or 7";
        if (n == "digout") return "digout: needs a value 0..255";
        return "dac: needs an output 1 or 2 and a voltage 0..5";
    }
    // Without an argument the count is 1; a given one replaces it.
    if (n == "read" || n == "echo") {
        c.number = 1;
        if (!p.args.empty() && !parse_long(arg(0), 1, 1000000, &c.number))
            return n + " " + arg(0) + ": not a count 1..1000000";
    } else if (n == "chan" || n == "scanchan") {
        if (!parse_long(arg(0), 0, 7, &c.number) || !valid_channel(c.number))
            return n + " " + arg(0) + ": not a channel 0, 1, 6 or 7";
    } else if (n == "digout") {
        if (!parse_long(arg(0), 0, 255, &c.number))
            return "digout " + arg(0) + ": not a value 0..255";
    } else if (n == "dac") {
        if (!parse_long(arg(0), 1, 2, &c.number)) return "dac " + arg(0) + ": not an output 1 or 2";
        if (!parse_real(arg(1), &c.value) || c.value < 0 || c.value > 5)
            return "dac " + arg(0) + " " + arg(1) + ": not a voltage 0..5";
    } else if (n == "scan" && !p.args.empty()) {
        // `scan SECONDS` is `scan --time SECONDS`.
        if (c.scan.mode != ScanRequest::Mode::kNone)
            return "scan " + arg(0) + ": give the time once (scan SECONDS or scan --time SECONDS)";
        // A negative duration such as "scan -5" does get here, because "-5" is taken as a number
        // and not as an option, and the test for more than 0 refuses it.
        if (!parse_real(arg(0), &c.scan.seconds) || c.scan.seconds <= 0)
            return "scan " + arg(0) + ": not a duration in seconds";
        c.scan.mode = ScanRequest::Mode::kTime;
    }
    return "";
}

// An empty value is left out together with its space, so "--com=" gives "--com: not a port number
// 1..16".
std::string bad(const std::string& option, const std::string& value, const std::string& why) {
    return option + (value.empty() ? "" : " " + value) + ": " + why;
}

}  // namespace

// doctor counts as needing the instrument here; only a run made up of ports alone, or one with no
// commands, gives false.
bool Options::needsInstrument() const {
    for (const Command& c : commands)
        if (c.name != "ports") return true;
    return false;
}

// The pointer leads into the commands vector, so it is valid only while that vector is unchanged;
// null means no scan was asked for.
const Command* Options::scanCommand() const {
    for (const Command& c : commands)
        if (c.name == "scan") return &c;
    return nullptr;
}

std::string parse_arguments(int argc, const char* const* argv, Options* options) {
    Options& o = *options;
    // Starts from the defaults, so nothing from an earlier parse into the same object remains.
    o = Options{};
    std::vector<Pending> pending;

    for (int i = 1; i < argc; ++i) {
        std::string word = argv[i];
        // A lone "-" is not an option either: it is handled as a positional word.
        const bool isOption = word.size() > 1 && word[0] == '-' && !looks_like_number(word);
        if (!isOption) {
            // An argument of the command before, while it takes more.
            if (!pending.empty()) {
                Pending& last = pending.back();
                const int room = last.grammar->required + last.grammar->optional;
                // A required argument takes the next positional word even if it is a command name,
                // whereas an optional one gives way to a command. So "read 5 info" is read with 5,
                // then info; "read info" is two commands; and "chan info" gives chan the word
                // info, which finish_command refuses.
                const bool wanted = static_cast<int>(last.args.size()) < last.grammar->required;
                const bool optional =
                    static_cast<int>(last.args.size()) < room && grammar_of(word) == nullptr;
                if (wanted || optional) {
                    last.args.push_back(word);
                    continue;
                }
            }
            const Grammar* g = grammar_of(word);
            if (g == nullptr) return bad(word, "", "unknown command (see --help)");
            Pending p;
            p.command.name = word;
            p.grammar = g;
            pending.push_back(p);
            continue;
        }

        // --name=value or --name value.
        std::string name = word, value;
        bool inlineValue = false;
        // Only words with two dashes are split, and at the first '=' only: "--port=a=b" gives the
        // value "a=b".
        if (word.rfind("--", 0) == 0) {
            const size_t eq = word.find('=');
            if (eq != std::string::npos) {
                name = word.substr(0, eq);
                value = word.substr(eq + 1);
                inlineValue = true;
            }
        }
        // Gives the inline value if there is one, else uses up the next word, whatever it starts
        // with; moving i keeps the main loop from reading that word again. "--port=" succeeds with
        // an empty value, which is why options that need text test for empty as well.
        auto take = [&](std::string* out) -> bool {
            if (inlineValue) {
                *out = value;
                return true;
            }
            if (i + 1 >= argc) return false;
            *out = argv[++i];
            return true;
        };
        auto need = [&](const std::string& what) { return name + ": needs " + what; };
        auto noValue = [&]() { return inlineValue ? name + ": takes no value" : std::string(); };

        if (name == "-h" || name == "--help") {
            o.help = true;
        } else if (name == "-V" || name == "--version") {
            o.version = true;
        } else if (name == "-q" || name == "--quiet") {
            if (!noValue().empty()) return noValue();
            o.quiet = true;
        } else if (name == "--reconnect") {
            if (!noValue().empty()) return noValue();
            o.reconnect = true;
        } else if (name == "--com") {
            if (!take(&value)) return need("a port number 1..16");
            if (!parse_long(value, 1, 16, &o.com))
                return bad(name, value, "not a port number 1..16");
        } else if (name == "--port") {
            if (!take(&value) || value.empty())
                return need(std::string("a device path, e.g. ") + example_device());
            o.port = value;
        } else if (name == "--baud") {
            if (!take(&value)) return need("a line rate");
            long rate = 0;
            // The code stays -1 when the text is not a number, so that case and an unsupported
            // rate share one refusal.
            int code = -1;
            if (parse_long(value, 1, 1000000, &rate)) code = q417host::baud_code_of(rate);
            if (code < 0)
                return bad(name, value, "not a line rate; use 9600, 4800, 2400, 1200, 600 or 300");
            o.lineRate = rate;
            o.baudCode = code;
        } else if (name == "--avg") {
            if (!take(&value)) return need("a count 1..102");
            if (!parse_long(value, 1, 102, &o.avg)) return bad(name, value, "not a count 1..102");
        } else if (name == "--interval") {
            if (!take(&value)) return need("seconds");
            // Only the sign is checked here. The allowed range depends on the line rate, and
            // --baud may still follow.
            if (!parse_real(value, &o.interval) || o.interval <= 0)
                return bad(name, value, "not an interval in seconds");
        } else if (name == "--debug") {
            if (!take(&value)) return need("a level 0, 1 or 2");
            if (!parse_long(value, 0, 2, &o.debug))
                return bad(name, value, "not a level 0, 1 or 2");
        } else if (name == "--format") {
            if (!take(&value)) return need("csv or jsonl");
            if (value == "csv") {
                o.format = q417host::RecordFormat::kCsv;
            } else if (value == "jsonl") {
                o.format = q417host::RecordFormat::kJsonl;
            } else {
                return bad(name, value, "not a format; use csv or jsonl");
            }
        } else if (name == "-o" || name == "--output") {
            if (!take(&value) || value.empty()) return need("a file name");
            o.output = value;
        } else if (name == "--output-dir") {
            if (!take(&value) || value.empty()) return need("a folder");
            o.outputDir = value;
        } else if (name == "--mqtt") {
            if (!take(&value) || value.empty())
                return need("a broker URL mqtt://HOST[:PORT]/PREFIX");
            const std::string why = parse_mqtt_url(value, &o.mqtt);
            if (!why.empty()) return bad(name, value, why);
            // A non-empty mqttUrl is the mark, used by the later checks, that --mqtt was given.
            o.mqttUrl = value;
        } else if (name == "--mqtt-batch") {
            if (!take(&value)) return need("seconds");
            if (!parse_real(value, &o.mqttBatch) || o.mqttBatch <= 0 || o.mqttBatch > 3600)
                return bad(name, value, "not a period in seconds, more than 0 and at most 3600");
        } else if (name == "--mqtt-queue") {
            if (!take(&value)) return need("a record count");
            if (!parse_long(value, 1, 100000000L, &o.mqttQueue))
                return bad(name, value, "not a record count 1..100000000");
        } else if (name == "--mqtt-auth" || name == "--mqtt-cafile" || name == "--mqtt-cert" ||
                   name == "--mqtt-key") {
            if (!take(&value) || value.empty()) return need("a file name");
            (name == "--mqtt-auth"     ? o.mqttAuth
             : name == "--mqtt-cafile" ? o.mqttCafile
             : name == "--mqtt-cert"   ? o.mqttCert
                                       : o.mqttKey) = value;
        } else if (name == "--mqtt-user" || name == "--mqtt-username" ||
                   name == "--mqtt-password") {
            // Only the name goes into the message. For "--mqtt-password=SECRET" it was cut at the
            // '=', so the secret is not printed.
            return name +
                   ": credentials are never given on the command line; use --mqtt-auth "
                   "FILE or Q417_MQTT_USERNAME and Q417_MQTT_PASSWORD";
        } else if (name == "--samples" || name == "--time" || name == "--continuous") {
            // Options of the scan they follow.
            if (pending.empty() || pending.back().command.name != "scan")
                return name + ": an option of scan; put it after the word scan";
            // These options belong to the latest command, so "scan info --time 5" is refused. A
            // mode already set means a second limit, even the same one repeated.
            ScanRequest& s = pending.back().command.scan;
            if (s.mode != ScanRequest::Mode::kNone)
                return name + ": scan takes one of --samples, --time and --continuous";
            if (name == "--continuous") {
                if (!noValue().empty()) return noValue();
                s.mode = ScanRequest::Mode::kContinuous;
            } else if (name == "--samples") {
                if (!take(&value)) return need("a count");
                if (!parse_long(value, 1, 1000000000L, &s.samples))
                    return bad(name, value, "not a record count 1..1000000000");
                s.mode = ScanRequest::Mode::kSamples;
            } else {
                if (!take(&value)) return need("seconds");
                if (!parse_real(value, &s.seconds) || s.seconds <= 0)
                    return bad(name, value, "not a duration in seconds");
                s.mode = ScanRequest::Mode::kTime;
            }
        } else {
            return bad(word, "", "unknown option (see --help)");
        }
    }

    for (Pending& p : pending) {
        const std::string why = finish_command(p);
        if (!why.empty()) return why;
        o.commands.push_back(p.command);
    }
    // Returns before the checks on the run as a whole and before the default commands are filled
    // in, so commands may be empty and effectiveInterval is not worked out.
    if (o.help || o.version) return "";

    // The interval the scan timer will run, and whether it accepts it.
    const double shortest = q417host::shortest_interval(o.baudCode);
    const double longest = q417host::longest_interval(o.baudCode);
    // The range test uses the interval the timer will really run, while the message shows the one
    // the user typed.
    o.effectiveInterval = q417host::effective_interval(o.interval, o.baudCode);
    if (o.effectiveInterval < shortest || o.effectiveInterval > longest) {
        char value[32];
        std::snprintf(value, sizeof value, "%g", o.interval);
        return bad("--interval", value,
                   format("outside the scan timer's range at this line rate, %.6g to %.6g s",
                          shortest, longest));
    }

    int scans = 0;
    bool ports = false, doctor = false, others = false;
    // The conditional picks one of the three flags and sets it, so each command marks exactly one.
    for (Command& c : o.commands) {
        (c.name == "ports" ? ports : c.name == "doctor" ? doctor : others) = true;
        if (c.name != "scan") continue;
        if (++scans > 1) return "scan: one scan per run";
        ScanRequest& s = c.scan;
        if (s.mode == ScanRequest::Mode::kNone)
            return "scan: needs --samples N, --time SECONDS or --continuous";
        // Turns the time into a record count by whole intervals. The small 1e-9 makes up for
        // rounding: 0.3 / 0.1 comes out just under 3 in doubles and would be floored to 2. With
        // 0.1 s intervals, 0.25 s gives 2 records and 0.05 s gives 0, which is refused.
        if (s.mode == ScanRequest::Mode::kTime) {
            // Instrument time: one slot per effective interval.
            s.samples = static_cast<long>(std::floor(s.seconds / o.effectiveInterval + 1e-9));
            if (s.samples < 1) {
                char value[32];
                std::snprintf(value, sizeof value, "%g", s.seconds);
                return bad("scan --time", value,
                           format("shorter than one scan interval (%.6g s)", o.effectiveInterval));
            }
        }
    }
    if (ports && others) return "ports: lists the serial devices; give it on its own";
    // The size test also catches doctor given twice, which the flags alone cannot show.
    if (doctor && (ports || others || o.commands.size() > 1))
        return "doctor: checks the serial set-up; give it on its own (with --port PATH to sign on "
               "too)";
    if (!o.output.empty() && scans == 0) return "-o " + o.output + ": only a scan writes a file";
    if (!o.outputDir.empty() && !o.output.empty())
        return "--output-dir " + o.outputDir + ": give either -o FILE or --output-dir DIR";
    if (!o.outputDir.empty() && scans == 0)
        return "--output-dir " + o.outputDir + ": only a scan writes a file";
    if (o.mqttUrl.empty()) {
        // Finds an --mqtt-... option given without a URL. The batch period must be above 0 when
        // given, so that test is enough; the queue has a non-zero default and is compared with a
        // fresh Options instead.
        const char* alone = o.mqttBatch > 0                      ? "--mqtt-batch"
                            : o.mqttQueue != Options{}.mqttQueue ? "--mqtt-queue"
                            : !o.mqttAuth.empty()                ? "--mqtt-auth"
                            : !o.mqttCafile.empty()              ? "--mqtt-cafile"
                            : !o.mqttCert.empty()                ? "--mqtt-cert"
                            : !o.mqttKey.empty()                 ? "--mqtt-key"
                                                                 : nullptr;
        if (alone != nullptr) return std::string(alone) + ": an option of --mqtt URL";
    } else {
        if (scans == 0) return "--mqtt " + o.mqttUrl + ": only a scan publishes records";
        if (!o.mqtt.tls && (!o.mqttCafile.empty() || !o.mqttCert.empty() || !o.mqttKey.empty()))
            return "--mqtt " + o.mqttUrl + ": the TLS options need an mqtts:// URL";
        // A client certificate and its key go together: both or neither. --mqtt-cafile may stand
        // alone.
        if (o.mqttCert.empty() != o.mqttKey.empty())
            return o.mqttCert.empty() ? "--mqtt-key: needs --mqtt-cert too"
                                      : "--mqtt-cert: needs --mqtt-key too";
    }

    // Without a command the run is version, checksum and three readings. These skip
    // finish_command, so the count is set here directly.
    if (o.commands.empty()) {
        Command v, c, r;
        v.name = "version";
        c.name = "checksum";
        r.name = "read";
        r.number = 3;
        o.commands = {v, c, r};
    }
    return "";
}

}  // namespace q417cli
