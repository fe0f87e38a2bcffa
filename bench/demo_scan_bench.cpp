// The CPU a front end spends on a continuous scan at the shortest interval
// (1/60 s, 9600 baud, line pacing on): the demo's window (offscreen, driven
// through its buttons, its window thread measured) beside q417cli doing the
// same scan at the same time as a process of its own, both measured over the
// same stretch. Two rounds: the window shown, as a user has it, and never
// shown, which leaves the scan loop without the repainting of every reading.
// With the window shown it also counts the paint events each widget gets per
// record taken, which shows what a reading repaints.
// Each front end has a virtual instrument of its own: the demo reaches it
// through a registered device path, q417cli through a COM1 link in its
// working directory.
//
//   demo_scan_bench [--seconds S (20)] [--warmup S (1)]
//
// Goal: the demo within 1.5 times the CPU of q417cli. The exit status is 0
// whenever both scans ran; the verdict on the goal is printed.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QEvent>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "form1.h"
#include "virtual_instrument.h"

namespace {

constexpr const char* kInterval = "0.016666666666666666";  // 80 ticks of the scan timer

struct Sample {
    double wallS = 0.0;
    double cpuMs = 0.0;
    long switches = 0;  // voluntary and involuntary context switches
};

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// This thread: its CPU clock and its context switches.
Sample this_thread() {
    Sample s;
    s.wallS = now_s();
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    s.cpuMs = ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    s.switches = ru.ru_nvcsw + ru.ru_nivcsw;
    return s;
}

// Another (single-threaded) process: its run time from the scheduler, in ns,
// and its context switches.
bool other_process(pid_t pid, Sample& s) {
    s.wallS = now_s();
    std::ifstream sched("/proc/" + std::to_string(pid) + "/schedstat");
    long long runNs = 0;
    if (!(sched >> runNs)) return false;
    s.cpuMs = runNs / 1e6;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    s.switches = 0;
    int found = 0;
    while (std::getline(status, line)) {
        for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
            if (line.rfind(key, 0) == 0) {
                s.switches += std::atol(line.c_str() + std::strlen(key));
                ++found;
            }
        }
    }
    return found == 2;
}

struct Result {
    bool ok = false;
    double cpuMsPerS = 0.0;
    double switchesPerS = 0.0;
    long records = 0;      // taken by the front end during the whole scan
    uint64_t sent = 0;     // sent by the instrument during the whole scan
    double measuredS = 0;  // length of the measured stretch
};

Result rates(const Sample& a, const Sample& b) {
    Result r;
    r.measuredS = b.wallS - a.wallS;
    r.cpuMsPerS = (b.cpuMs - a.cpuMs) / r.measuredS;
    r.switchesPerS = (b.switches - a.switches) / r.measuredS;
    r.ok = r.measuredS > 0;
    return r;
}

q417sim::SimOptions sim_options() {
    q417sim::SimOptions options;
    options.pacing = true;
    options.signals[0] = q417sim::SignalSource::sine(1000.0, 0.5, 2500.0);
    return options;
}

std::string demo_config() {
    const std::string eol = "\r\n";
    return "0,128,2,0,160,0" + eol + "0,0,COM1,32767,0,1,1.0,120.0,128" + eol + "0,0,0,0" + eol +
           "0,0,0" + eol + "0,0,0," + kInterval + ",0,0" + eol + "0.0,0.0,2,TEXT,0,0,0,0" + eol +
           "1.0,1,96" + eol;
}

// q417cli scanning for a given time, as a process of its own with a COM1 link
// to its own instrument in its working directory.
class CliScan {
  public:
    bool start(double scanSeconds) {
        if (!sim_.start() || !dir_.isValid()) return false;
        cwd_ = dir_.path().toStdString();
        if (!sim_.createLink(cwd_ + "/COM1")) return false;
        out_ = cwd_ + "/out.txt";
        const std::string duration = std::to_string(scanSeconds);
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            const int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (chdir(cwd_.c_str()) != 0 || fd < 0) _exit(127);
            dup2(fd, STDOUT_FILENO);
            execl(Q417CLI_PATH, "q417cli", "--interval", kInterval, "scan", duration.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        return true;
    }
    // Its scan loop runs: the start token was echoed and the start's settle
    // delay of one interval and a second has passed.
    bool looping() {
        const bool scanning = sim_.state().scanning;
        if (scanning && scanningSince_ < 0) {
            scanningSince_ = now_s();
            sentBefore_ = sim_.state().recordsSent;
        }
        return scanning && now_s() - scanningSince_ > 1.0 + 1.0 / 60 + 0.1;
    }
    bool sample(Sample& s) const { return other_process(pid_, s); }
    // Waits for the end of the scan; false when it failed.
    bool finish(Result& result) {
        sim_.waitUntil([&] { return !sim_.state().scanning; }, 60000);
        result.sent = sim_.state().recordsSent - sentBefore_;
        int status = 0;
        waitpid(pid_, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "q417cli: scan failed (exit status %d)\n",
                         WIFEXITED(status) ? WEXITSTATUS(status) : -1);
            return false;
        }
        // CSV: '#' metadata lines, the header row, then one row per record.
        std::ifstream lines(out_);
        std::string line;
        result.records = 0;
        while (std::getline(lines, line)) {
            if (!line.empty() && line[0] >= '0' && line[0] <= '9') ++result.records;
        }
        return true;
    }

  private:
    q417sim::VirtualInstrument sim_{sim_options()};
    QTemporaryDir dir_;
    std::string cwd_, out_;
    pid_t pid_ = -1;
    double scanningSince_ = -1.0;
    uint64_t sentBefore_ = 0;
};

// Counts the paint events each widget gets while counting is on.
class PaintCounter : public QObject {
  public:
    bool counting = false;
    std::map<std::string, long> paints;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (counting && event->type() == QEvent::Paint) {
            std::string name = watched->objectName().toStdString();
            if (name.empty()) name = watched->metaObject()->className();
            ++paints[name];
        }
        return false;
    }
};

struct Round {
    bool ok = false;
    Result demo, cli;
    long takenMeasured = 0;              // records the demo took during the measured stretch
    std::map<std::string, long> paints;  // paint events by widget over that stretch
};

// The demo scans; once its loop runs, q417cli starts the same scan beside it,
// and both are measured over the same stretch of time. shown: the window is
// on the (offscreen) screen and repaints; otherwise it is never shown, which
// leaves the scan loop's own cost.
Round run_round(double warmupS, double seconds, bool shown) {
    Round round;
    q417sim::VirtualInstrument sim(sim_options());
    QTemporaryDir dir;
    if (!sim.start() || !dir.isValid()) return round;
    {
        std::ofstream cfg(dir.filePath(QStringLiteral("Q417.cfg")).toStdString(), std::ios::binary);
        cfg << demo_config();
    }
    Form1 form(dir.path().toStdString());
    form.module().lib.setLibraryPath(Q417LINK_PATH);
    if (form.module().lib.SetPortDevice(0, sim.slavePath().c_str()) != 0) return round;
    if (shown) form.show();
    QCoreApplication::processEvents();
    auto button = [&](const char* name) {
        return form.findChild<QPushButton*>(QString::fromLatin1(name));
    };
    button("BtnSignOn")->click();
    if (form.messageText() != QStringLiteral("success")) {
        std::fprintf(stderr, "demo: sign-on failed\n");
        return round;
    }
    button("BtnGetConversion")->click();  // the first-time initialisation, before the scan
    if (form.module().initDone != -1) {
        std::fprintf(stderr, "demo: Get Conversion failed\n");
        return round;
    }

    CliScan cli;
    PaintCounter painted;
    qApp->installEventFilter(&painted);
    int takenA = 0;
    Sample demoA, demoB, cliA, cliB;
    bool cliStarted = false, sampled = false;
    // Looks every 20 ms until both loops run, then stays quiet while measuring.
    QTimer looking;
    QObject::connect(&looking, &QTimer::timeout, [&] {
        if (!button("btnEndScan")->isEnabled()) return;
        if (!cliStarted) {
            cliStarted = true;
            if (!cli.start(warmupS + seconds + 3.0)) {
                looking.stop();
                button("btnEndScan")->click();
            }
            return;
        }
        if (!cli.looping()) return;
        looking.stop();
        QTimer::singleShot(static_cast<int>(warmupS * 1000), [&] {
            demoA = this_thread();
            sampled = cli.sample(cliA);
            takenA = form.scanCounts().taken;
            painted.counting = true;
            QTimer::singleShot(static_cast<int>(seconds * 1000), [&] {
                demoB = this_thread();
                painted.counting = false;
                round.takenMeasured = form.scanCounts().taken - takenA;
                sampled = sampled && cli.sample(cliB);
                button("btnEndScan")->click();
            });
        });
    });
    looking.start(20);
    const uint64_t sentBefore = sim.state().recordsSent;
    button("btnStartScan")->click();  // returns when End Scan has ended the scan
    round.demo = rates(demoA, demoB);
    round.demo.sent = sim.state().recordsSent - sentBefore;
    round.demo.records = form.scanCounts().taken;
    qApp->removeEventFilter(&painted);
    round.paints = painted.paints;
    const bool demoOk = form.messageText().endsWith(QStringLiteral("Scan stopped"));
    form.close();
    if (!cliStarted || !cli.finish(round.cli) || !sampled || !demoOk) return round;
    const Result cliRates = rates(cliA, cliB);
    round.cli.cpuMsPerS = cliRates.cpuMsPerS;
    round.cli.switchesPerS = cliRates.switchesPerS;
    round.cli.measuredS = cliRates.measuredS;
    round.ok = round.demo.ok && cliRates.ok;
    return round;
}

void print_row(const char* name, const Result& r) {
    std::printf("| %s | %.1f | %.0f | %ld / %llu |\n", name, r.cpuMsPerS, r.switchesPerS, r.records,
                static_cast<unsigned long long>(r.sent));
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 20.0;
    double warmupS = 1.0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--warmup") == 0) warmupS = std::atof(argv[i + 1]);
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    const Round shown = run_round(warmupS, seconds, true);
    const Round hidden = run_round(warmupS, seconds, false);
    if (!shown.ok || !hidden.ok) {
        std::fprintf(stderr, "a scan did not run to its end\n");
        return 1;
    }
    std::printf(
        "continuous scan at 1/60 s, 9600 baud, line pacing on; both front ends measured "
        "over the same %.1f s, after %.1f s of scanning\n\n",
        seconds, warmupS);
    std::printf("| front end | CPU ms/s | context switches/s | records taken / sent |\n");
    std::printf("|---|---|---|---|\n");
    print_row("q417demo, window shown (window thread)", shown.demo);
    print_row("q417cli beside it (process)", shown.cli);
    print_row("q417demo, window never shown: the loop without painting", hidden.demo);
    print_row("q417cli beside it (process)", hidden.cli);
    std::printf("(records the stop drains from the queue are sent but not taken)\n\n");
    const double ratio = shown.demo.cpuMsPerS / shown.cli.cpuMsPerS;
    std::printf("demo / cli CPU: %.2f (goal <= 1.50): %s\n", ratio,
                ratio <= 1.5 ? "met" : "MISSED");
    std::printf("demo without painting / cli CPU: %.2f\n",
                hidden.demo.cpuMsPerS / hidden.cli.cpuMsPerS);
    std::printf("\npaint events per record taken, window shown (%ld records measured):\n",
                shown.takenMeasured);
    for (const auto& [name, count] : shown.paints) {
        std::printf(
            "  %s: %.2f\n", name.c_str(),
            shown.takenMeasured > 0 ? static_cast<double>(count) / shown.takenMeasured : 0.0);
    }
    return 0;
}
