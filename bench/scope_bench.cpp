// q417scope's cost during a scan at the shortest interval (1/60 s, 9600
// baud, line pacing on), its window shown (run it under Xvfb with
// bench/scope_bench.sh; without a display it falls back to offscreen):
//   1. with a minute and with an hour of history before the scan (preloaded
//      from a recording of 3,600 and 216,000 records): CPU and frames drawn
//      per second; the goal is the hour within 1.2 times the minute;
//   2. beside the demo's window on the same scan in the same run, each
//      front end with a virtual instrument of its own, both measured over
//      the same stretch: the CPU of both and their ratio.
// The scope's window runs as a process of its own (the library keeps one
// state per process), scope_bench_probe, which reports its CPU (all its
// threads) and its frame count on stderr once a second.
//
//   scope_bench [--seconds S (20)] [--warmup S (3)]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "form1.h"
#include "virtual_instrument.h"

namespace {

constexpr const char* kInterval = "0.016666666666666666";  // 80 ticks of the scan timer

double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

q417sim::SimOptions sim_options() {
    q417sim::SimOptions options;
    options.pacing = true;
    options.signals[0] = q417sim::SignalSource::sine(1000.0, 0.5, 2500.0);
    options.signals[0].noiseMv = 0.2;
    return options;
}

// A recording in q417cli's CSV format of n records of a noisy sine.
bool write_history(const std::string& path, long n) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) return false;
    std::fprintf(f,
                 "# program: scope_bench\n# start: 2026-01-01T00:00:00.000Z\n# port: COM1\n"
                 "# device: none\n# line_rate: 9600\n# interval_s: %s\n# scan_channel: 0\n"
                 "# instrument_version: 17\nindex,t_s,count,millivolts\n",
                 kInterval);
    for (long i = 0; i < n; ++i) {
        const double t = i / 60.0;
        const double mv = 2500 + 1000 * std::sin(2 * M_PI * 0.5 * t) + 0.2 * std::sin(i * 1.7);
        std::fprintf(f, "%ld,%.6f,%ld,%.6f\n", i, t, std::lround(mv * 1677.7216) + 100, mv);
    }
    return std::fclose(f) == 0;
}

// q417scope's window in a child process (scope_bench_probe); its
// once-a-second figures read on a thread.
class ScopeChild {
  public:
    struct Figures {
        double at = 0;  // when the line came, bench clock
        long records = 0, frames = 0;
        double cpuMs = 0;
    };

    bool start(const std::string& port, double seconds, const std::string& preload) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        const std::string duration = std::to_string(seconds);
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            dup2(fds[1], STDERR_FILENO);
            close(fds[0]);
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, STDOUT_FILENO);
            execl(Q417SCOPE_PROBE_PATH, "scope_bench_probe",
                  preload.empty() ? "-" : preload.c_str(), "--port", port.c_str(), "--interval",
                  kInterval, "--seconds", duration.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] {
            std::string buf;
            char chunk[512];
            for (;;) {
                const ssize_t n = read(fd, chunk, sizeof chunk);
                if (n <= 0) break;
                buf.append(chunk, static_cast<size_t>(n));
                for (size_t eol; (eol = buf.find('\n')) != std::string::npos;
                     buf.erase(0, eol + 1)) {
                    Figures f;
                    f.at = now_s();
                    if (std::sscanf(buf.c_str(), "bench: records %ld frames %ld cpu_ms %lf",
                                    &f.records, &f.frames, &f.cpuMs) == 3) {
                        std::lock_guard<std::mutex> lock(mutex_);
                        latest_ = f;
                        ++lines_;
                    }
                }
            }
            close(fd);
        });
        return true;
    }
    Figures latest() {
        std::lock_guard<std::mutex> lock(mutex_);
        return latest_;
    }
    long lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // The exit status once the run has ended (-1: killed at the deadline).
    int finish(double timeoutS) {
        int status = 0;
        const double end = now_s() + timeoutS;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (now_s() > end) {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
                break;
            }
            usleep(20000);
        }
        if (reader_.joinable()) reader_.join();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

  private:
    pid_t pid_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    Figures latest_;
    long lines_ = 0;
};

struct Rates {
    bool ok = false;
    double cpuMsPerS = 0, framesPerS = 0, recordsPerS = 0;
    long preloaded = 0;
};

Rates between(const ScopeChild::Figures& a, const ScopeChild::Figures& b) {
    Rates r;
    const double dt = b.at - a.at;
    r.ok = dt > 0;
    r.cpuMsPerS = (b.cpuMs - a.cpuMs) / dt;
    r.framesPerS = (b.frames - a.frames) / dt;
    r.recordsPerS = (b.records - a.records) / dt;
    return r;
}

// Waits in the event loop (the scope's figures come on their own thread).
void pump_for(double seconds) {
    const double end = now_s() + seconds;
    while (now_s() < end) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        usleep(10000);
    }
}

Rates history_round(long preloaded, double warmupS, double seconds, const std::string& dir) {
    Rates r;
    const std::string path = dir + "/history_" + std::to_string(preloaded) + ".csv";
    if (!write_history(path, preloaded)) return r;
    q417sim::VirtualInstrument sim(sim_options());
    if (!sim.start()) return r;
    ScopeChild scope;
    if (!scope.start(sim.slavePath(), warmupS + seconds + 10, path)) return r;
    // Its scan runs once the figures count records beyond the preloaded.
    const double deadline = now_s() + 30;
    while (now_s() < deadline && scope.latest().records <= preloaded + 30) pump_for(0.1);
    pump_for(warmupS);
    const ScopeChild::Figures a = scope.latest();
    pump_for(seconds);
    const ScopeChild::Figures b = scope.latest();
    scope.finish(30);
    r = between(a, b);
    r.ok = r.ok && a.records > preloaded;
    r.preloaded = preloaded;
    return r;
}

std::string demo_config() {
    const std::string eol = "\r\n";
    return "0,128,2,0,160,0" + eol + "0,0,COM1,32767,0,1,1.0,120.0,128" + eol + "0,0,0,0" + eol +
           "0,0,0" + eol + "0,0,0," + kInterval + ",0,0" + eol + "0.0,0.0,2,TEXT,0,0,0,0" + eol +
           "1.0,1,96" + eol;
}

struct Beside {
    bool ok = false;
    double demoCpuMsPerS = 0;
    Rates scope;
};

// The demo's window scans (driven through its buttons, its window thread
// measured) while q417scope scans its own instrument beside it.
Beside beside_round(double warmupS, double seconds) {
    Beside out;
    q417sim::VirtualInstrument demoSim(sim_options()), scopeSim(sim_options());
    QTemporaryDir dir;
    if (!demoSim.start() || !scopeSim.start() || !dir.isValid()) return out;
    {
        std::ofstream cfg(dir.filePath(QStringLiteral("Q417.cfg")).toStdString(), std::ios::binary);
        cfg << demo_config();
    }
    Form1 form(dir.path().toStdString());
    form.module().lib.setLibraryPath(Q417LINK_PATH);
    if (form.module().lib.SetPortDevice(0, demoSim.slavePath().c_str()) != 0) return out;
    form.show();
    QCoreApplication::processEvents();
    auto button = [&](const char* name) {
        return form.findChild<QPushButton*>(QString::fromLatin1(name));
    };
    button("BtnSignOn")->click();
    if (form.messageText() != QStringLiteral("success")) return out;
    button("BtnGetConversion")->click();

    ScopeChild scope;
    if (!scope.start(scopeSim.slavePath(), warmupS + seconds + 40, "")) return out;
    double demoA = 0, demoB = 0;
    ScopeChild::Figures scopeA, scopeB;
    bool measured = false;
    QTimer looking;
    double loopSince = -1;
    QObject::connect(&looking, &QTimer::timeout, [&] {
        if (!button("btnEndScan")->isEnabled() || scope.latest().records < 30) return;
        if (loopSince < 0) loopSince = now_s();
        if (now_s() - loopSince < warmupS) return;
        looking.stop();
        demoA = thread_cpu_ms();
        scopeA = scope.latest();
        const double a = now_s();
        QTimer::singleShot(static_cast<int>(seconds * 1000), [&, a] {
            demoB = thread_cpu_ms();
            scopeB = scope.latest();
            out.demoCpuMsPerS = (demoB - demoA) / (now_s() - a);
            measured = true;
            button("btnEndScan")->click();
        });
    });
    looking.start(20);
    button("btnStartScan")->click();  // returns when End Scan has ended the scan
    form.close();
    scope.finish(60);
    out.scope = between(scopeA, scopeB);
    out.ok = measured && out.scope.ok;
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 20.0;
    double warmupS = 3.0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
        if (std::strcmp(argv[i], "--warmup") == 0) warmupS = std::atof(argv[i + 1]);
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    QTemporaryDir dir;
    if (!dir.isValid()) return 1;
    std::printf(
        "q417scope, continuous scan at 1/60 s, 9600 baud, line pacing on, window shown "
        "(platform %s); measured over %.1f s after %.1f s of scanning\n\n",
        QGuiApplication::platformName().toUtf8().constData(), seconds, warmupS);

    const Rates minute = history_round(3600, warmupS, seconds, dir.path().toStdString());
    const Rates hour = history_round(216000, warmupS, seconds, dir.path().toStdString());
    if (!minute.ok || !hour.ok) {
        std::fprintf(stderr, "a scope scan did not run\n");
        return 1;
    }
    std::printf(
        "| history before the scan | CPU ms/s | frames/s | records/s |\n|---|---|---|---|\n");
    for (const Rates* r : {&minute, &hour}) {
        std::printf("| %ld records (%s) | %.1f | %.1f | %.1f |\n", r->preloaded,
                    r->preloaded == 3600 ? "1 minute" : "1 hour", r->cpuMsPerS, r->framesPerS,
                    r->recordsPerS);
    }
    const double historyRatio = hour.cpuMsPerS / minute.cpuMsPerS;
    std::printf("\nhour / minute CPU: %.2f (goal <= 1.20): %s\n\n", historyRatio,
                historyRatio <= 1.2 ? "met" : "MISSED");

    const Beside beside = beside_round(warmupS, seconds);
    if (!beside.ok) {
        std::fprintf(stderr, "the scan beside the demo did not run\n");
        return 1;
    }
    std::printf("| front end, same scan, same stretch | CPU ms/s | frames/s |\n|---|---|---|\n");
    std::printf("| q417demo window thread | %.1f | - |\n", beside.demoCpuMsPerS);
    std::printf("| q417scope process | %.1f | %.1f |\n", beside.scope.cpuMsPerS,
                beside.scope.framesPerS);
    std::printf("\nscope / demo CPU: %.2f\n", beside.scope.cpuMsPerS / beside.demoCpuMsPerS);
    return 0;
}
