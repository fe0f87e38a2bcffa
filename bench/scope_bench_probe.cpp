// q417scope's window in a process of its own, as q417scope runs it, with a
// line of figures on stderr once a second from its scan's start on: the
// records in its history, the frames its chart has drawn and the CPU time
// of the whole process (all its threads). scope_bench starts it
// and reads the lines:
//   scope_bench_probe PRELOAD|- [q417scope options]
// PRELOAD: a recording whose rows become the history before the scan.
#include <time.h>

#include <QApplication>
#include <QTimer>
#include <cstdio>
#include <string>

#include "scope_options.h"
#include "scope_window.h"

namespace {

// The CPU time of every thread of the process, user and system.
double process_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: scope_bench_probe PRELOAD|- [q417scope options]\n");
        return 2;
    }
    const std::string preload = argv[1];
    // The scope's own parser reads argv[1..]: it sees PRELOAD as the
    // program's name.
    q417scope::ScopeOptions opt;
    const std::string error = q417scope::parse_scope_arguments(argc - 1, argv + 1, &opt);
    if (!error.empty() || opt.port.empty()) {
        std::fprintf(stderr, "scope_bench_probe: %s\n",
                     error.empty() ? "needs --port" : error.c_str());
        return 2;
    }

    QApplication app(argc, argv);
    q417scope::ScopeWindow window;
    std::string why;
    if (preload != "-" && !window.preload(preload, &why)) {
        std::fprintf(stderr, "scope_bench_probe: %s\n", why.c_str());
        return 2;
    }
    QTimer figures;
    QObject::connect(&figures, &QTimer::timeout, [&] {
        std::fprintf(stderr, "bench: records %zu frames %ld cpu_ms %.1f\n", window.history().size(),
                     window.framesDrawn(), process_cpu_ms());
        std::fflush(stderr);
    });
    QObject::connect(&window.connection(), &q417scope::InstrumentConnection::scanStarted, &figures,
                     [&] { figures.start(1000); });
    int exitCode = 0;
    QObject::connect(&window, &q417scope::ScopeWindow::finished,
                     [&](int code, const QString&, const QString& failure) {
                         exitCode = code;
                         if (!failure.isEmpty()) {
                             std::fprintf(stderr, "scope_bench_probe: %s\n",
                                          failure.toLocal8Bit().constData());
                         }
                         QCoreApplication::exit(code);
                     });
    window.show();
    if (!window.runFromOptions(opt, &why)) {
        std::fprintf(stderr, "scope_bench_probe: %s\n", why.c_str());
        return 2;
    }
    const int loop = app.exec();
    return exitCode != 0 ? exitCode : loop;
}
