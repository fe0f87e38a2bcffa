// The Windows build's figures under wine, against the Linux q417sim behind
// COM1 (line pacing on, 9600 baud) and a silent instrument behind COM2
// (bench/wine_bench.sh maps them):
// - polled conversions: the call's wall time and the library's overhead
//   above the exchange on the line, taken from the instrument's trace;
// - the CPU of a 3000 ms reply wait with nothing arriving, of delay_ms for
//   as long, and of a loop that spins on reads for as long, counting the
//   CPU of wine's server beside the program's own.
//
//   wine_link_bench.exe [--conversions N]
#include <windows.h>
// (windows.h first: the headers below rely on its types.)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_record.h"
#include "link_internal.h"

namespace {

constexpr double kCharMs = 10000.0 / 9600.0;  // one 10-bit character at 9600 baud

double process_cpu_ms() {
    FILETIME created, ended, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user);
    auto ms = [](const FILETIME& t) {
        return (static_cast<double>(t.dwHighDateTime) * 4294967296.0 + t.dwLowDateTime) / 1e4;
    };
    return ms(kernel) + ms(user);
}

// The wine server works on the program's behalf for every request; its CPU
// (from /proc, through wine's Z: drive) counts as the program's cost.
double server_cpu_ms() {
    const char* pid = std::getenv("Q417_WINESERVER_PID");
    if (pid == nullptr || *pid == '\0') return 0.0;
    std::ifstream in(std::string("Z:\\proc\\") + pid + "\\stat", std::ios::binary);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0.0;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    double utime = 0, stime = 0;
    // After the name: state is field 3, utime 14, stime 15.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::atof(f.c_str());
        if (i == 15) stime = std::atof(f.c_str());
    }
    return (utime + stime) * 10.0;  // clock ticks of 10 ms
}

double now_ms() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) * 1000.0 / static_cast<double>(f.QuadPart);
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5));
    return v[i];
}

struct Cost {
    double wallMs, cpuMs, serverMs;
};

Cost measure(const std::function<void()>& body) {
    const double t0 = now_ms(), c0 = process_cpu_ms(), s0 = server_cpu_ms();
    body();
    return {now_ms() - t0, process_cpu_ms() - c0, server_cpu_ms() - s0};
}

// The times (ms on the trace's clock) of the conversion requests reaching
// the instrument and of its replies leaving it, in order.
void trace_times(std::vector<double>* requests, std::vector<double>* replies) {
    const char* state = std::getenv("Q417_WINE_STATE");
    if (state == nullptr) return;
    std::string path = "Z:";
    for (const char* c = state; *c != '\0'; ++c) path += *c == '/' ? '\\' : *c;
    std::ifstream in(path + "\\sim1.log", std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        double t = 0;
        std::string dir, kind;
        if (!(words >> t >> dir >> kind)) continue;
        if (dir == "->" && kind == "conversion") requests->push_back(t);
        if (dir == "<-" && kind == "reply:129") replies->push_back(t);
    }
}

}  // namespace

int main(int argc, char** argv) {
    int conversions = 300;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--conversions") == 0) conversions = std::atoi(argv[i + 1]);
    }
    static DeviceParams rec;
    q417bench::init_record(rec);
    SetPtrs(&rec, 0, nullptr);
    if (SignOn(0, 0) != 0) {
        std::fprintf(stderr, "sign-on on COM1 failed\n");
        return 1;
    }

    // ---- polled conversions ----
    std::vector<double> traceRequests0, traceReplies0;
    trace_times(&traceRequests0, &traceReplies0);
    std::vector<double> wall;
    double convCpu = 0.0, convServer = 0.0;
    for (int i = 0; i < conversions; ++i) {
        const Cost c = measure([] { GetConversion(); });
        wall.push_back(c.wallMs);
        convCpu += c.cpuMs;
        convServer += c.serverMs;
    }
    // The instrument prints its trace every 100 ms.
    std::vector<double> requests, replies;
    for (int tries = 0; tries < 50; ++tries) {
        requests.clear();
        replies.clear();
        trace_times(&requests, &replies);
        if (requests.size() >= traceRequests0.size() + conversions &&
            replies.size() >= traceReplies0.size() + conversions) {
            break;
        }
        Sleep(100);
    }
    std::vector<double> span, overhead;
    const size_t first = traceRequests0.size();
    for (int i = 0; i < conversions && first + i < requests.size() && first + i < replies.size();
         ++i) {
        // The instrument stamps a request when its last bit is in, one
        // character after its first bit reached the line.
        span.push_back(replies[first + i] - (requests[first + i] - kCharMs));
        overhead.push_back(wall[i] - span.back());
    }
    CloseDevice();

    // ---- waits with nothing arriving, on the silent instrument ----
    rec.comPort = 1;  // COM2
    if (q417::open_port() != 0) {
        std::fprintf(stderr, "COM2 did not open\n");
        return 1;
    }
    const Cost waitChar = measure([] { q417::wait_char(1, 3000.0f); });
    const Cost delay = measure([] { q417::delay_ms(3000.0f); });
    const Cost busy = measure([] {
        const int64_t deadline = q417::monotonic_ms() + 3000;
        uint8_t byte = 0;
        int err = 0;
        while (q417::monotonic_ms() < deadline) {
            (void)q417::port_read_byte(q417::state.portHandles[q417::state.curPort], &byte, &err);
        }
    });
    q417::close_port();

    std::printf("## q417link.dll (%d-bit) under wine against q417sim, 9600 baud, pacing on\n\n",
                static_cast<int>(sizeof(void*) * 8));
    std::printf("Polled conversions (GetConversion, wordCnt 3, %zu calls):\n\n", wall.size());
    std::printf("| figure | median ms | p99 ms |\n|---|---|---|\n");
    std::printf("| call wall time | %.3f | %.3f |\n", percentile(wall, 0.5),
                percentile(wall, 0.99));
    std::printf("| exchange on the line (sim trace) | %.3f | %.3f |\n", percentile(span, 0.5),
                percentile(span, 0.99));
    std::printf("| library overhead (%zu paired) | %.3f | %.3f |\n", overhead.size(),
                percentile(overhead, 0.5), percentile(overhead, 0.99));
    std::printf("| physical minimum (3 out + 16.67 conv + 4 back) | 23.958 | |\n");
    std::printf("| CPU per conversion, program / wine server | %.3f / %.3f | |\n\n",
                convCpu / conversions, convServer / conversions);
    std::printf("Waits of 3000 ms with nothing arriving:\n\n");
    std::printf("| wait | wall ms | CPU ms (program + wine server) | share of one core |\n");
    std::printf("|---|---|---|---|\n");
    auto row = [](const char* name, const Cost& c) {
        std::printf("| %s | %.1f | %.2f + %.2f | %.3f%% |\n", name, c.wallMs, c.cpuMs, c.serverMs,
                    100.0 * (c.cpuMs + c.serverMs) / c.wallMs);
    };
    row("wait_char(1, 3000)", waitChar);
    row("delay_ms(3000)", delay);
    row("busy-poll loop, same wait", busy);
    const double share = 100.0 * (waitChar.cpuMs + waitChar.serverMs) / waitChar.wallMs;
    std::printf("\nwait_char uses %.3f%% of one core (goal: under 10%%)\n", share);
    return share < 10.0 ? 0 : 2;
}
