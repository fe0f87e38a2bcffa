// q417cli --mqtt in figures, against a mosquitto broker started here on a
// free loopback port and virtual instruments on pseudo-terminals (no
// pacing; records at the shortest interval, 1/60 s):
//  1. CPU per record of q417cli with --mqtt beside the plain file logger,
//     both recording the same number of records in the same run;
//  2. latency from a record's arrival at the host (the instrument handing
//     its last byte to the pty) to a subscriber on the same broker: median,
//     99th percentile and maximum, for the records of the scan's first
//     second and for those after it apart (the scan starts with
//     StartScanningNow, so the first ought to come as promptly as the rest);
//  3. records per second the one broker takes from 1, 4, 16 and 64 loggers
//     at once, with the latency and whether any logger fell behind (records
//     not confirmed by the end, or a p99 latency past 250 ms).
// Usage: mqtt_bench [SECONDS-PER-RUN]   (default 10)
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <numeric>

#include "broker.h"
#include "virtual_instrument.h"

namespace {

using labtest::Broker;

constexpr double kInterval = 1.0 / 60.0;
constexpr long kSettled = 61;  // the first record after the scan's first second

struct Child {
    pid_t pid = -1;
    rusage usage{};
    int status = -1;
};

Child spawn(const std::vector<std::string>& args, const std::string& cwd,
            const std::string& errFile) {
    Child c;
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    c.pid = fork();
    if (c.pid == 0) {
        if (chdir(cwd.c_str()) != 0) _exit(126);
        const int fd = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) dup2(fd, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return c;
}

void reap(Child* c) {
    int st = 0;
    wait4(c->pid, &st, 0, &c->usage);
    c->status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

double cpu_seconds(const rusage& u) {
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A subscriber that notes when each record arrived (CLOCK_MONOTONIC, us),
// by topic prefix and index.
class Timer {
  public:
    Timer(int port, const std::string& filter) : filter_(filter) {
        mosquitto_lib_init();
        mosq_ = mosquitto_new(nullptr, true, this);
        mosquitto_connect_callback_set(mosq_, [](struct mosquitto* m, void* obj, int rc) {
            if (rc == 0)
                mosquitto_subscribe(m, nullptr, static_cast<Timer*>(obj)->filter_.c_str(), 1);
        });
        mosquitto_subscribe_callback_set(mosq_,
                                         [](struct mosquitto*, void* obj, int, int, const int*) {
                                             static_cast<Timer*>(obj)->subscribed_ = true;
                                         });
        mosquitto_message_callback_set(
            mosq_, [](struct mosquitto*, void* obj, const struct mosquitto_message* msg) {
                const int64_t now = q417sim::VirtualInstrument::nowUs();
                auto* self = static_cast<Timer*>(obj);
                const std::string topic = msg->topic;
                const std::string payload(static_cast<const char*>(msg->payload),
                                          static_cast<size_t>(msg->payloadlen));
                std::lock_guard<std::mutex> lock(self->mu_);
                auto& seen = self->arrivals_[topic];
                for (size_t at = 0; (at = payload.find("\"index\":", at)) != std::string::npos;
                     at += 8) {
                    const long index = std::strtol(payload.c_str() + at + 8, nullptr, 10);
                    seen.emplace(index, now);
                }
            });
        mosquitto_connect(mosq_, "127.0.0.1", port, 30);
        mosquitto_loop_start(mosq_);
    }
    ~Timer() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, true);
        mosquitto_destroy(mosq_);
    }
    bool waitSubscribed() {
        return labtest::eventually([&] { return subscribed_.load(); }, 10000);
    }
    std::map<long, int64_t> arrivals(const std::string& topic) {
        std::lock_guard<std::mutex> lock(mu_);
        return arrivals_[topic];
    }
    size_t total() {
        std::lock_guard<std::mutex> lock(mu_);
        size_t n = 0;
        for (const auto& [t, m] : arrivals_) n += m.size();
        return n;
    }

  private:
    std::string filter_;
    struct mosquitto* mosq_ = nullptr;
    std::atomic<bool> subscribed_{false};
    std::mutex mu_;
    std::map<std::string, std::map<long, int64_t>> arrivals_;
};

std::unique_ptr<q417sim::VirtualInstrument> instrument(const std::string& folder) {
    q417sim::SimOptions o;
    o.pacing = false;
    o.signals[0] = q417sim::SignalSource::constant(1250.0);
    auto sim = std::make_unique<q417sim::VirtualInstrument>(o);
    std::filesystem::create_directories(folder);
    if (!sim->start() || !sim->createLink(folder + "/COM1")) return nullptr;
    return sim;
}

// When each record reached the host: the instrument's record packets, in order.
std::vector<int64_t> host_arrivals(const q417sim::VirtualInstrument& sim) {
    std::vector<int64_t> out;
    for (const auto& p : sim.trace())
        if (p.dir == q417sim::TracePacket::Dir::SimToHost && p.kind == "record")
            out.push_back(p.hostUs);
    return out;
}

// The latency of each record with an index from `from` up to `to`. The
// index is the record's slot; on the clean line here the k-th record sent
// is slot k.
std::vector<double> latencies_ms(const q417sim::VirtualInstrument& sim,
                                 const std::map<long, int64_t>& got, long from,
                                 long to = LONG_MAX) {
    const std::vector<int64_t> sent = host_arrivals(sim);
    std::vector<double> out;
    for (const auto& [index, at] : got)
        if (index >= from && index < to && static_cast<size_t>(index) < sent.size() &&
            sent[index] > 0)
            out.push_back(static_cast<double>(at - sent[index]) / 1000.0);
    std::sort(out.begin(), out.end());
    return out;
}

double quantile(const std::vector<double>& sorted, double q) {
    if (sorted.empty()) return -1;
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()))];
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const long records = static_cast<long>(seconds * 60.0);
    char templ[] = "/tmp/q417mqttbench-XXXXXX";
    if (mkdtemp(templ) == nullptr) return 1;
    const std::string dir = templ;
    Broker broker(dir + "/broker");
    if (!broker.start()) {
        std::fprintf(stderr, "mqtt_bench: the broker did not start\n");
        return 1;
    }
    std::printf(
        "q417cli --mqtt against mosquitto on 127.0.0.1:%d; %ld records per logger at "
        "1/60 s, virtual instruments without pacing\n\n",
        broker.port(), records);
    char interval[32];
    std::snprintf(interval, sizeof interval, "%.7f", kInterval);

    // 1 and 2: the plain file logger and the publishing one, side by side.
    {
        auto plain = instrument(dir + "/plain");
        auto pub = instrument(dir + "/pub");
        auto batched = instrument(dir + "/batched");
        Timer timer(broker.port(), "bench/pub/records");
        if (!plain || !pub || !batched || !timer.waitSubscribed()) return 1;
        Child a = spawn({Q417CLI_PATH, "--quiet", "--interval", interval, "scan", "--samples",
                         std::to_string(records), "-o", "run.csv"},
                        dir + "/plain", dir + "/plain/stderr.txt");
        Child b = spawn(
            {Q417CLI_PATH, "--quiet", "--interval", interval, "--mqtt", broker.url("bench/pub"),
             "scan", "--samples", std::to_string(records), "-o", "run.csv"},
            dir + "/pub", dir + "/pub/stderr.txt");
        Child c = spawn(
            {Q417CLI_PATH, "--quiet", "--interval", interval, "--mqtt", broker.url("bench/batched"),
             "--mqtt-batch", "1", "scan", "--samples", std::to_string(records), "-o", "run.csv"},
            dir + "/batched", dir + "/batched/stderr.txt");
        reap(&a);
        reap(&b);
        reap(&c);
        labtest::eventually([&] { return timer.total() >= static_cast<size_t>(records); }, 10000);
        const double cpuA = cpu_seconds(a.usage), cpuB = cpu_seconds(b.usage);
        std::printf("CPU per record (user + system, %ld records each, status %d and %d):\n",
                    records, a.status, b.status);
        std::printf("  -o FILE          %7.1f us  (%.3f s in all)\n", cpuA / records * 1e6, cpuA);
        std::printf("  -o FILE --mqtt   %7.1f us  (%.3f s in all)  +%.1f us per record\n",
                    cpuB / records * 1e6, cpuB, (cpuB - cpuA) / records * 1e6);
        const double cpuC = cpu_seconds(c.usage);
        std::printf(
            "  --mqtt-batch 1   %7.1f us  (%.3f s in all)  +%.1f us per record (status %d)\n",
            cpuC / records * 1e6, cpuC, (cpuC - cpuA) / records * 1e6, c.status);
        // The records of the scan's first second, and those after it.
        const auto got = timer.arrivals("bench/pub/records");
        const std::vector<double> first = latencies_ms(*pub, got, 0, kSettled);
        const std::vector<double> lat = latencies_ms(*pub, got, kSettled);
        std::printf("\nLatency, a record's arrival at the host to the subscriber:\n");
        for (const auto& [what, l] :
             {std::pair{"first second", &first}, std::pair{"after it", &lat}}) {
            std::printf("  %-13s %5zu records: median %.2f ms, p99 %.2f ms, max %.2f ms\n", what,
                        l->size(), quantile(*l, 0.5), quantile(*l, 0.99),
                        l->empty() ? -1.0 : l->back());
        }
        std::printf("\n");
    }

    // 3: many loggers, one broker.
    std::printf("Loggers at once on one broker (each %ld records at 60/s):\n", records);
    std::printf("  loggers  records/s taken  delivered      median    p99      behind\n");
    for (int n : {1, 4, 16, 64}) {
        std::vector<std::unique_ptr<q417sim::VirtualInstrument>> sims;
        Timer timer(broker.port(), "bench/n" + std::to_string(n) + "/+/records");
        if (!timer.waitSubscribed()) return 1;
        for (int k = 0; k < n; ++k) {
            sims.push_back(instrument(dir + "/n" + std::to_string(n) + "-" + std::to_string(k)));
            if (!sims.back()) return 1;
        }
        std::vector<Child> loggers;
        const int64_t startUs = q417sim::VirtualInstrument::nowUs();
        for (int k = 0; k < n; ++k) {
            const std::string folder = dir + "/n" + std::to_string(n) + "-" + std::to_string(k);
            loggers.push_back(
                spawn({Q417CLI_PATH, "--quiet", "--interval", interval, "--mqtt",
                       broker.url("bench/n" + std::to_string(n) + "/" + std::to_string(k)), "scan",
                       "--samples", std::to_string(records), "-o", "run.csv"},
                      folder, folder + "/stderr.txt"));
        }
        int failed = 0;
        for (Child& c : loggers) {
            reap(&c);
            if (c.status != 0) ++failed;
        }
        const size_t want = static_cast<size_t>(records) * n;
        labtest::eventually([&] { return timer.total() >= want; }, 20000);
        std::vector<double> all;
        int64_t firstUs = INT64_MAX, lastUs = startUs;
        for (int k = 0; k < n; ++k) {
            const auto got = timer.arrivals("bench/n" + std::to_string(n) + "/" +
                                            std::to_string(k) + "/records");
            for (const auto& [i, at] : got) {
                lastUs = std::max(lastUs, at);
                firstUs = std::min(firstUs, at);
            }
            const std::vector<double> lat = latencies_ms(*sims[k], got, kSettled);
            all.insert(all.end(), lat.begin(), lat.end());
        }
        std::sort(all.begin(), all.end());
        // From the first record taken to the last: while records flowed.
        const double span = static_cast<double>(lastUs - std::min(firstUs, lastUs)) / 1e6;
        // Behind: a logger failed (records dropped or not confirmed), records
        // missing, or the steady latency past a quarter of a second.
        const bool behind = failed > 0 || timer.total() < want || quantile(all, 0.99) > 250.0;
        std::printf("  %7d  %15.0f  %9zu/%-7zu %6.2f ms %8.2f ms  %s\n", n,
                    static_cast<double>(timer.total()) / span, timer.total(), want,
                    quantile(all, 0.5), quantile(all, 0.99), behind ? "yes" : "no");
        for (auto& s : sims) s->stop();
    }
    broker.stop();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
