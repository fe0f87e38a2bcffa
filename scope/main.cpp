// q417scope: the instrument's scan as a live strip chart. Every argument is
// checked before the window or the port is touched; with --port it signs
// on and scans at once, with --seconds it ends by itself (see --help).
#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <cstdio>
#include <string>

#include "q417_version.h"
#include "scope_options.h"
#include "scope_window.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const char kUsageLine[] = "usage: q417scope [--port PATH] [options] (q417scope --help for more)";

// A file the run will write: its folder must be there.
std::string output_refusal(const std::string& option, const std::string& path) {
    if (path.empty()) return "";
    const QFileInfo info(QString::fromStdString(path));
    if (info.isDir()) return option + " " + path + ": is a folder";
    if (!info.absoluteDir().exists()) return option + " " + path + ": no such folder";
    return "";
}

}  // namespace

int main(int argc, char** argv) {
    q417scope::ScopeOptions opt;
    std::string error = q417scope::parse_scope_arguments(argc, argv, &opt);
    if (error.empty()) error = output_refusal("--screenshot", opt.screenshot);
    if (error.empty()) error = output_refusal("--record", opt.record);
    if (!error.empty()) {
        std::fprintf(stderr, "q417scope: %s\n%s\n", error.c_str(), kUsageLine);
        return kExitUsage;
    }
    if (opt.help) {
        std::fputs(q417scope::scope_help_text().c_str(), stdout);
        return kExitOk;
    }
    if (opt.version) {
        std::printf("q417scope %s\n", Q417_VERSION);
        return kExitOk;
    }

    QApplication app(argc, argv);
    q417scope::ScopeWindow window;
    int exitCode = kExitOk;
    QObject::connect(&window, &q417scope::ScopeWindow::finished,
                     [&](int code, const QString& json, const QString& why) {
                         exitCode = code;
                         if (!json.isEmpty()) std::printf("%s\n", json.toUtf8().constData());
                         if (!why.isEmpty()) {
                             std::fprintf(stderr, "q417scope: %s\n", why.toLocal8Bit().constData());
                         }
                         std::fflush(stdout);
                         QCoreApplication::exit(code);
                     });
    window.show();
    if (!opt.port.empty() && !window.runFromOptions(opt, &error)) {
        std::fprintf(stderr, "q417scope: --record %s\n%s\n", error.c_str(), kUsageLine);
        return kExitUsage;
    }
    const int loop = app.exec();
    return exitCode != kExitOk ? exitCode : loop;
}
