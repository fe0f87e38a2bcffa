// The CPU a front end spends on a continuous scan at the shortest interval
// (1/60 s, 9600 baud, line pacing on): the demo's window (offscreen, driven
// through its buttons, its window thread measured) beside q417cli doing the
// same scan as a process of its own, in the same run. Each front end has a
// virtual instrument of its own: the demo reaches it through a registered
// device path, q417cli through a COM1 link in its working directory.
//
//   demo_scan_bench [--seconds S] [--warmup S]
//
// Goal: the demo within 1.5 times the CPU of q417cli. The exit status is 0
// whenever both scans ran; the verdict on the goal is printed.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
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

Result run_demo(double warmupS, double seconds) {
    Result result;
    q417sim::VirtualInstrument sim(sim_options());
    QTemporaryDir dir;
    if (!sim.start() || !dir.isValid()) return result;
    {
        std::ofstream cfg(dir.filePath(QStringLiteral("Q417.cfg")).toStdString(), std::ios::binary);
        cfg << demo_config();
    }
    Form1 form(dir.path().toStdString());
    form.module().lib.setLibraryPath(Q417LINK_PATH);
    if (form.module().lib.SetPortDevice(0, sim.slavePath().c_str()) != 0) return result;
    form.show();
    QCoreApplication::processEvents();
    auto button = [&](const char* name) {
        return form.findChild<QPushButton*>(QString::fromLatin1(name));
    };
    button("BtnSignOn")->click();
    if (form.messageText() != QStringLiteral("success")) {
        std::fprintf(stderr, "demo: sign-on failed\n");
        return result;
    }
    button("BtnGetConversion")->click();  // the first-time initialisation, before the scan
    if (form.module().initDone != -1) {
        std::fprintf(stderr, "demo: Get Conversion failed\n");
        return result;
    }

    // The measured stretch starts once the scan loop runs (End Scan enabled)
    // and the backlog of the start has been taken.
    Sample a, b;
    QTimer looking;
    QObject::connect(&looking, &QTimer::timeout, [&] {
        if (!button("btnEndScan")->isEnabled()) return;
        looking.stop();
        QTimer::singleShot(static_cast<int>(warmupS * 1000), [&] {
            a = this_thread();
            QTimer::singleShot(static_cast<int>(seconds * 1000), [&] {
                b = this_thread();
                result = rates(a, b);
                button("btnEndScan")->click();
            });
        });
    });
    looking.start(20);
    const uint64_t sentBefore = sim.state().recordsSent;
    button("btnStartScan")->click();  // returns when End Scan has ended the scan
    result.sent = sim.state().recordsSent - sentBefore;
    result.records = form.scanCounts().taken;
    if (!form.messageText().endsWith(QStringLiteral("Scan stopped"))) result.ok = false;
    form.close();
    return result;
}

Result run_cli(double warmupS, double seconds) {
    Result result;
    q417sim::VirtualInstrument sim(sim_options());
    QTemporaryDir dir;
    if (!sim.start() || !dir.isValid()) return result;
    const std::string cwd = dir.path().toStdString();
    if (!sim.createLink(cwd + "/COM1")) return result;
    // Scans a little longer than the measured stretch lasts.
    const std::string scanSeconds = std::to_string(warmupS + seconds + 1.5);
    const std::string out = cwd + "/out.txt";

    const pid_t pid = fork();
    if (pid < 0) return result;
    if (pid == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (chdir(cwd.c_str()) != 0 || fd < 0) _exit(127);
        dup2(fd, STDOUT_FILENO);
        execl(Q417CLI_PATH, "q417cli", "--interval", kInterval, "scan", scanSeconds.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    // The scan loop starts after the start's settle delay of one interval and a second.
    Sample a, b;
    bool sampled = false;
    uint64_t sentBefore = 0;
    if (sim.waitUntil([&] { return sim.state().scanning; }, 30000)) {
        sentBefore = sim.state().recordsSent;
        std::this_thread::sleep_for(std::chrono::duration<double>(1.0 + 1.0 / 60 + warmupS));
        sampled = other_process(pid, a);
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        sampled = sampled && other_process(pid, b);
    }
    sim.waitUntil([&] { return !sim.state().scanning; }, 30000);
    const uint64_t sent = sim.state().recordsSent - sentBefore;
    int status = 0;
    waitpid(pid, &status, 0);
    if (!sampled || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "q417cli: scan failed (exit status %d)\n",
                     WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return result;
    }
    result = rates(a, b);
    result.sent = sent;
    // One line per record: a number, a tab, the reading.
    std::ifstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find('\t') != std::string::npos) ++result.records;
    }
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10.0;
    double warmupS = 1.0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--warmup") == 0) warmupS = std::atof(argv[i + 1]);
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    const Result demo = run_demo(warmupS, seconds);
    const Result cli = run_cli(warmupS, seconds);
    if (!demo.ok || !cli.ok) {
        std::fprintf(stderr, "a scan did not run to its end\n");
        return 1;
    }
    std::printf(
        "continuous scan at 1/60 s, 9600 baud, line pacing on; %.1f s measured after "
        "%.1f s of scanning\n\n",
        seconds, warmupS);
    std::printf("| front end | CPU ms/s | context switches/s | records taken / sent |\n");
    std::printf("|---|---|---|---|\n");
    std::printf("| q417demo (window thread) | %.1f | %.0f | %ld / %llu |\n", demo.cpuMsPerS,
                demo.switchesPerS, demo.records, static_cast<unsigned long long>(demo.sent));
    std::printf("| q417cli (process) | %.1f | %.0f | %ld / %llu |\n", cli.cpuMsPerS,
                cli.switchesPerS, cli.records, static_cast<unsigned long long>(cli.sent));
    const double ratio = demo.cpuMsPerS / cli.cpuMsPerS;
    std::printf("\ndemo / cli CPU: %.2f (goal <= 1.50): %s\n", ratio,
                ratio <= 1.5 ? "met" : "MISSED");
    std::printf("(records the stop drains from the queue are sent but not taken)\n");
    return 0;
}
