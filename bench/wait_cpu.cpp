// CPU time spent by the library's waits, against a busy-poll loop doing the
// same wait in the same run. The library's waits sleep in the kernel.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <functional>

#include "link_internal.h"
#include "pty_pair.h"

namespace {

// Sums user and system time of the whole process, so time the kernel spends on the program's
// system calls counts as well as its own loops.
double cpu_ms() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

struct Cost {
    double wallMs, cpuMs;
};

// The wall clock is read outside the two CPU readings, so the wall span encloses the CPU span. CPU
// use is process-wide, which is why the bodies must run one after another.
Cost measure(const std::function<void()>& body) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu0 = cpu_ms();
    body();
    const double cpu = cpu_ms() - cpu0;
    const double wall =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return {wall, cpu};
}

// What a wait costs when it spins on the clock and a non-blocking read.
void busy_wait_char(int ms) {
    const int64_t deadline = q417::monotonic_ms() + ms;
    uint8_t byte = 0;
    int err = 0;
    // Only the clock ends this loop: the read's result is dropped, so a byte that did arrive would
    // not shorten the wait.
    while (q417::monotonic_ms() < deadline) {
        (void)q417::port_read_byte(q417::state.portHandles[q417::state.curPort], &byte, &err);
    }
}

}  // namespace

int main() {
    q417test::PtyPair pty;
    if (!pty.ok()) {
        std::fprintf(stderr, "no pseudo-terminal\n");
        return 1;
    }
    DeviceParams rec{};
    rec.inQueueSize = 32767;
    rec.wordCnt = 3;
    SetPtrs(&rec, 0, nullptr);
    SetPortDevice(0, pty.slavePath().c_str());
    if (q417::open_port() != 0) {
        std::fprintf(stderr, "cannot open %s\n", pty.slavePath().c_str());
        return 1;
    }

    const Cost waitChar = measure([] { q417::wait_char(1, 2000.0f); });
    const Cost delay = measure([] { q417::delay_ms(2000.0f); });
    const Cost busy = measure([] { busy_wait_char(2000); });

    std::printf("| wait (2 s, nothing arrives) | wall ms | CPU ms | CPU per s of waiting |\n");
    std::printf("|---|---|---|---|\n");
    // The last column scales CPU time to one second of wall time: 10 ms over a 2000 ms wait gives
    // 5 ms/s.
    auto row = [](const char* name, const Cost& c) {
        std::printf("| %s | %.1f | %.2f | %.2f ms/s |\n", name, c.wallMs, c.cpuMs,
                    c.cpuMs / (c.wallMs / 1000.0));
    };
    row("wait_char(1, 2000)", waitChar);
    row("delay_ms(2000)", delay);
    row("busy-poll loop, same wait", busy);
    // A busy figure of zero gives 0 instead of a division by zero; 2 ms against 2000 ms gives
    // 0.1%.
    const double ratio = busy.cpuMs > 0 ? 100.0 * waitChar.cpuMs / busy.cpuMs : 0.0;
    std::printf(
        "\nwait_char CPU is %.3f%% of the busy loop's (goal: under 1%%; under 50 ms per 2 s)\n",
        ratio);
    q417::close_port();
    // The ratio is only printed. The exit status rests on the two absolute limits: 2 if either
    // library wait used 50 ms or more, while 1 means the set-up failed.
    return (waitChar.cpuMs < 50.0 && delay.cpuMs < 50.0) ? 0 : 2;
}
