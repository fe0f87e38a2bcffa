// System calls and CPU the library spends per polled reading and per scan
// record, against the virtual instrument at 9600 baud with line pacing on,
// beside a plain host doing the same polled exchange with bare termios.
//
//   syscall_bench cpu [--readings N]          CPU per reading: library and plain host
//   syscall_bench polled N | scan N | idle    N readings / records, for counting
//                                             the system calls under strace
//
// bench/syscalls.sh runs the counting modes under `strace -c` (the main
// thread only: the virtual instrument's thread is not followed) and prints
// the calls per reading and per record.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench_record.h"
#include "q417link.h"
#include "virtual_instrument.h"

namespace {

double thread_cpu_ms() {
    rusage ru{};
    getrusage(RUSAGE_THREAD, &ru);
    return (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000.0 +
           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000.0;
}

// Sleeps without a system call the library itself makes, so that a count by
// name keeps the host's own waiting apart.
void host_sleep_us(long us) {
    timeval tv{us / 1000000, us % 1000000};
    select(0, nullptr, nullptr, nullptr, &tv);
}

struct Session {
    q417sim::VirtualInstrument sim;
    DeviceParams rec{};

    Session() : sim(options()) {}
    static q417sim::SimOptions options() {
        q417sim::SimOptions o;
        o.pacing = true;
        o.signals[0] = q417sim::SignalSource::constant(1250.0);
        return o;
    }
    bool signOn() {
        if (!sim.start()) return false;
        q417bench::init_record(rec);
        SetPortDevice(0, sim.slavePath().c_str());
        SetPtrs(&rec, 0, nullptr);
        if (SignOn(0, 0) != 0) return false;
        rec.pollChan = 0;
        rec.ChanChgFlg = 0;
        return SetChanCode() == 0;
    }
};

int polled(int n) {
    int failed = 0;
    for (int i = 0; i < n; ++i) failed += GetConversion() != 0;
    return failed;
}

int scan(Session& s, int n) {
    // The shortest interval the line and the converter allow.
    double requested = 0.0, longest = 0.0, shortest = 0.0;
    CheckScanTime(&requested, &longest, &shortest);
    requested = shortest;
    CheckScanTime(&requested, &longest, &shortest);
    if (SignOn(0, 0) != 0) return n;
    s.rec.pollMode = 0;
    s.rec.scanChan = 0;
    SetChanCode();
    if (StartScanning(139, 0) != 0) return n;
    int got = 0, failed = 0;
    const long intervalUs = static_cast<long>(s.rec.scanInterval * 1e6);
    while (got < n) {
        if (GetNumScansInBuffer() > 0) {
            if (GetOneScan() == 0) {
                ++got;
            } else {
                ++failed;
            }
        } else {
            host_sleep_us(intervalUs / 4);
        }
    }
    StopScanning();
    s.rec.pollMode = 1;
    return failed;
}

// The same polled exchange with nothing but termios: write the request,
// wait in poll() for the four reply bytes.
double plain_host_cpu_ms(const std::string& path, int n, int* failed) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0) return -1.0;
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    cfsetispeed(&tio, B9600);
    cfsetospeed(&tio, B9600);
    tcsetattr(fd, TCSANOW, &tio);
    const uint8_t request[3] = {129, 1, 130};
    *failed = 0;
    const double start = thread_cpu_ms();
    for (int i = 0; i < n; ++i) {
        if (write(fd, request, 3) != 3) ++*failed;
        uint8_t reply[4];
        size_t got = 0;
        while (got < 4) {
            pollfd pfd{fd, POLLIN, 0};
            if (poll(&pfd, 1, 2000) <= 0) break;
            const ssize_t r = read(fd, reply + got, 4 - got);
            if (r <= 0) break;
            got += static_cast<size_t>(r);
        }
        if (got != 4 || reply[0] != 129) ++*failed;
    }
    const double cpu = thread_cpu_ms() - start;
    close(fd);
    return cpu;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "cpu";
    if (mode == "polled" || mode == "scan" || mode == "idle") {
        const int n = argc > 2 ? std::atoi(argv[2]) : 100;
        Session s;
        if (!s.signOn()) {
            std::fprintf(stderr, "sign-on failed\n");
            return 1;
        }
        int failed = 0;
        if (mode == "polled") failed = polled(n);
        if (mode == "scan") failed = scan(s, n);
        CloseDevice();
        std::printf("%s %d: %d failed\n", mode.c_str(), n, failed);
        return failed == 0 ? 0 : 1;
    }

    int readings = 1000;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--readings") == 0) readings = std::atoi(argv[i + 1]);
    }
    Session s;
    if (!s.signOn()) {
        std::fprintf(stderr, "sign-on failed\n");
        return 1;
    }
    polled(20);  // warm
    const double libStart = thread_cpu_ms();
    const int libFailed = polled(readings);
    const double libCpu = thread_cpu_ms() - libStart;
    CloseDevice();

    q417sim::VirtualInstrument plainSim(Session::options());
    if (!plainSim.start()) return 1;
    int plainFailed = 0;
    const double plainCpu = plain_host_cpu_ms(plainSim.slavePath(), readings, &plainFailed);

    std::printf("polled readings: %d each, 9600 baud, pacing on\n", readings);
    std::printf("  library     CPU %.4f ms per reading (%d failed)\n", libCpu / readings,
                libFailed);
    std::printf("  plain host  CPU %.4f ms per reading (%d failed)\n", plainCpu / readings,
                plainFailed);
    std::printf("  ratio       %.2f\n", plainCpu > 0 ? libCpu / plainCpu : 0.0);
    return libFailed == 0 && plainFailed == 0 ? 0 : 1;
}
