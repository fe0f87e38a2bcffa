// q417cli --mqtt against a real broker (Debian's mosquitto, started by the
// test on a free loopback port) and the virtual instrument: every record
// arrives and equals the CSV written beside it, batched or not; nothing is
// lost while the broker is away; a broker that never comes back ends the
// run with the file complete; refusals are clear and leave the instrument
// alone; the last will shows a dead logger; three loggers share a broker.
#include "broker.h"

#include <poll.h>
#include <sys/stat.h>

#include <map>
#include <regex>
#include <sstream>

#include "lab_fixture.h"

namespace labtest {
namespace {

class BrokerTest : public LabTest {
  protected:
    void SetUp() override {
        LabTest::SetUp();
        broker_ = std::make_unique<Broker>(dir_ + "/broker");
        ASSERT_TRUE(broker_->start()) << broker_->log();
    }
    void TearDown() override {
        broker_.reset();
        LabTest::TearDown();
    }
    // Every record of the CSV, as the broker's JSON, in order.
    static std::vector<std::string> expected_records(const std::string& csvPath) {
        std::vector<std::string> out;
        for (const std::string& row : csv_rows(clitest::read_file(csvPath)))
            out.push_back(csv_row_as_json(row));
        return out;
    }
    std::string id(const std::string& what) const {
        return "sub-" + what + "-" + std::to_string(getpid()) + "-" +
               std::to_string(broker_->port());
    }
    std::unique_ptr<Broker> broker_;
};

// ---- every record, batched and not ----

class EveryRecord : public BrokerTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(EveryRecord, ArrivesEqualToTheCsvWrittenBeside) {
    const std::string folder = addInstrument("a");
    Subscriber sub(id("every"), broker_->port(), "lab/a/#");
    ASSERT_TRUE(sub.waitSubscribed(10000));
    std::vector<std::string> args = {"--interval", "0.02", "--mqtt", broker_->url("lab/a")};
    const std::string batch = GetParam();
    if (!batch.empty()) args.insert(args.end(), {"--mqtt-batch", batch});
    args.insert(args.end(), {"scan", "--samples", "600", "-o", "run.csv"});
    const Outcome o = run(cli(folder, args));
    ASSERT_EQ(o.status, 0) << o.err;
    const std::vector<std::string> expected = expected_records(folder + "/run.csv");
    ASSERT_EQ(expected.size(), 600u);
    ASSERT_TRUE(eventually(
        [&] { return received_records(sub.payloads("lab/a/records")).records.size() >= 600; },
        20000));
    const Received got = received_records(sub.payloads("lab/a/records"));
    EXPECT_EQ(got.records, expected);
    // The connection held: every record came once.
    EXPECT_EQ(got.redeliveries(), 0);
    const std::vector<std::string> messages = sub.payloads("lab/a/records");
    if (batch.empty()) {
        EXPECT_EQ(messages.size(), 600u);  // one message per record
        EXPECT_EQ(messages.front(), expected.front());
    } else {
        // A JSON array per half second: about 25 records each at 0.02 s.
        EXPECT_LT(messages.size(), 60u);
        EXPECT_GE(messages.size(), 12u);
        for (const std::string& m : messages) {
            EXPECT_EQ(m.front(), '[');
            EXPECT_EQ(m.back(), ']');
        }
    }

    // The metadata and the status, retained: a subscriber that comes later
    // still gets them. The metadata holds the CSV's keys and the host.
    Subscriber late(id("late"), broker_->port(), "lab/a/+", false);
    ASSERT_TRUE(eventually(
        [&] {
            return late.payloads("lab/a/meta").size() == 1 &&
                   late.payloads("lab/a/status").size() == 1;
        },
        10000));
    EXPECT_EQ(late.payloads("lab/a/status")[0], "stopped");
    const std::string meta = late.payloads("lab/a/meta")[0];
    const std::string csv = clitest::read_file(folder + "/run.csv");
    for (const char* key : {"program", "start", "port", "device", "line_rate", "interval_s",
                            "scan_channel", "instrument_version"}) {
        EXPECT_NE(meta.find(std::string("\"") + key + "\":"), std::string::npos) << key;
        EXPECT_NE(csv.find(std::string("# ") + key + ": "), std::string::npos) << key;
    }
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    EXPECT_NE(meta.find(std::string("\"host\":\"") + host + "\""), std::string::npos) << meta;
    EXPECT_NE(meta.find("\"device\":\"" + sim().slavePath() + "\""), std::string::npos) << meta;
    // online came first, stopped last.
    const std::vector<std::string> status = sub.payloads("lab/a/status");
    ASSERT_GE(status.size(), 2u);
    EXPECT_EQ(status.front(), "online");
    EXPECT_EQ(status.back(), "stopped");
    expectInstrumentStopped();
}

INSTANTIATE_TEST_SUITE_P(Publishing, EveryRecord, ::testing::Values("", "0.5"),
                         [](const auto& info) {
                             return std::string(info.param[0] ? "Batched" : "OnePerRecord");
                         });

// ---- a noisy line ----

// Stray bytes on the line cost records: the broker's stream has the same
// gaps in its indices as the file, each record at its slot's time, and the
// metadata retained at the end counts the records and the records lost, as
// the summary on stderr does.
TEST_F(BrokerTest, LostRecordsAreGapsInTheStreamAndCountedAtTheEnd) {
    const std::string folder = addInstrument("a", 1250.0, true);
    Subscriber sub(id("noisy"), broker_->port(), "lab/a/#");
    ASSERT_TRUE(sub.waitSubscribed(10000));
    clitest::ChildProcess logger;
    ASSERT_TRUE(logger.start(cli(folder, {"--interval", "0.1", "--mqtt", broker_->url("lab/a"),
                                          "scan", "--samples", "30", "-o", "run.csv"})));
    // A stray byte right after every third record but the last few.
    for (uint64_t k = 2; k < 27; k += 3) {
        ASSERT_TRUE(sim().waitUntil([&] { return sim().state().recordsSent >= k; }, 20000))
            << clitest::read_file(folder + "/stderr.txt");
        sim().injectBytes({0xA5});
    }
    ASSERT_EQ(logger.wait(60000), 0) << clitest::read_file(folder + "/stderr.txt");
    const std::string err = clitest::read_file(folder + "/stderr.txt");
    std::smatch said;
    ASSERT_TRUE(std::regex_search(err, said, std::regex("scan done: 30 records, ([0-9]+) lost\n")))
        << err;
    const long lost = std::stol(said[1]);

    const std::vector<std::string> expected = expected_records(folder + "/run.csv");
    ASSERT_EQ(expected.size(), 30u);
    long last = -1;
    for (const std::string& record : expected) {
        const long index = index_of(record);
        EXPECT_GT(index, last) << record;
        char t[48];
        std::snprintf(t, sizeof t, "\"t_s\":%.6f,", static_cast<double>(index) * 0.1);
        EXPECT_NE(record.find(t), std::string::npos) << record;
        last = index;
    }
    EXPECT_GT(lost, 0);
    EXPECT_EQ(last + 1 - 30, lost);
    ASSERT_TRUE(eventually(
        [&] { return received_records(sub.payloads("lab/a/records")).records.size() >= 30; },
        20000));
    EXPECT_EQ(received_records(sub.payloads("lab/a/records")).records, expected);

    // The metadata at the start, and at the end again with the tally.
    ASSERT_TRUE(eventually([&] { return sub.payloads("lab/a/status").size() >= 2; }, 10000));
    EXPECT_EQ(sub.payloads("lab/a/status").back(), "stopped");
    const std::vector<std::string> metas = sub.payloads("lab/a/meta");
    ASSERT_EQ(metas.size(), 2u);
    EXPECT_EQ(metas[0].find("\"lost\""), std::string::npos) << metas[0];
    const std::string tally = ",\"records\":30,\"lost\":" + std::to_string(lost) + "}";
    ASSERT_GT(metas[1].size(), tally.size());
    EXPECT_EQ(metas[1].substr(metas[1].size() - tally.size()), tally) << metas[1];
    EXPECT_EQ(metas[1].substr(0, metas[0].size() - 1), metas[0].substr(0, metas[0].size() - 1));
    Subscriber late(id("noisy-late"), broker_->port(), "lab/a/meta", false);
    ASSERT_TRUE(eventually([&] { return late.payloads("lab/a/meta").size() == 1; }, 10000));
    EXPECT_EQ(late.payloads("lab/a/meta")[0], metas[1]);
    expectInstrumentStopped();
}

// ---- the broker away ----

// The broker stopped in the middle of a scan and started again so many
// seconds later.
class BrokerOutage : public BrokerTest, public ::testing::WithParamInterface<int> {};

TEST_P(BrokerOutage, LosesNothingAndRedeliversAtMostOnce) {
    const int outage = GetParam();
    // Records at 50 a second: a hundred before the outage, those made during
    // it, and a few hundred after.
    const size_t samples = 100 + static_cast<size_t>(outage) * 50 + 300;
    const std::string folder = addInstrument("a");
    Subscriber sub(id("outage"), broker_->port(), "lab/a/records");
    ASSERT_TRUE(sub.waitSubscribed(10000));
    clitest::ChildProcess logger;
    ASSERT_TRUE(
        logger.start(cli(folder, {"--interval", "0.02", "--mqtt", broker_->url("lab/a"), "scan",
                                  "--samples", std::to_string(samples), "-o", "run.csv"})));
    ASSERT_TRUE(eventually([&] { return sub.payloads("lab/a/records").size() >= 100; }, 20000));
    broker_->stop();
    const size_t before = sub.payloads("lab/a/records").size();
    // The outage itself, a deliberate stretch of time: records are made
    // meanwhile and wait for the broker.
    std::this_thread::sleep_for(std::chrono::seconds(outage));
    ASSERT_TRUE(broker_->start()) << broker_->log();
    const int status = logger.wait(60000);
    const std::string err = clitest::read_file(folder + "/stderr.txt");
    EXPECT_EQ(status, 0) << err;
    const std::vector<std::string> expected = expected_records(folder + "/run.csv");
    ASSERT_EQ(expected.size(), samples);
    ASSERT_TRUE(eventually(
        [&] { return received_records(sub.payloads("lab/a/records")).records.size() >= samples; },
        20000))
        << received_records(sub.payloads("lab/a/records")).records.size();
    EXPECT_LT(before, samples - 100);  // the outage was in the middle of the scan
    // Every record, in order.
    const Received got = received_records(sub.payloads("lab/a/records"));
    EXPECT_EQ(got.records, expected);
    // Each went to libmosquitto once: what was on its way when the broker
    // went may come a second time, never more. On their way at most: the
    // logger's send window (100 messages) towards the broker and the
    // broker's own (20, max_inflight_messages) towards the subscriber.
    long most = -1;
    EXPECT_LE(got.mostCopies(&most), 2) << "record " << most;
    EXPECT_LE(got.redeliveries(), 120);
    expectInstrumentStopped();
}

INSTANTIATE_TEST_SUITE_P(Seconds, BrokerOutage, ::testing::Values(3, 5, 10),
                         [](const auto& info) { return std::to_string(info.param) + "s"; });

TEST_F(BrokerTest, BrokerThatNeverComesBackEndsTheRunWithTheFileComplete) {
    const std::string folder = addInstrument("a");
    clitest::ChildProcess logger;
    ASSERT_TRUE(logger.start(
        cli(folder, {"--interval", "0.02", "--mqtt", broker_->url("lab/a"), "--mqtt-queue", "40",
                     "scan", "--samples", "250", "-o", "run.csv"})));
    ASSERT_TRUE(eventually(
        [&] { return csv_rows(clitest::read_file(folder + "/run.csv")).size() >= 30; }, 20000));
    broker_->stop();
    // The broker took at most the records made before it was gone.
    const long madeBefore =
        static_cast<long>(csv_rows(clitest::read_file(folder + "/run.csv")).size());
    const int status = logger.wait(60000);
    const std::string err = clitest::read_file(folder + "/stderr.txt");
    EXPECT_EQ(status, 1) << err;
    // How many went is said, and the file is named as holding them all.
    const std::regex said(
        "broker mqtt://127\\.0\\.0\\.1:[0-9]+: ([0-9]+) records dropped at the "
        "--mqtt-queue bound of 40, ([0-9]+) not confirmed by the broker; every "
        "record is in run\\.csv");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, said)) << err;
    const long dropped = std::stol(m[1]), unconfirmed = std::stol(m[2]);
    EXPECT_GT(dropped, 0);
    EXPECT_LE(unconfirmed, 40);
    // Held plus dropped account for every record the broker never took.
    EXPECT_GE(dropped, 250 - madeBefore - 40) << err;
    const std::vector<std::string> rows = csv_rows(clitest::read_file(folder + "/run.csv"));
    ASSERT_EQ(rows.size(), 250u);
    for (size_t k = 0; k < rows.size(); ++k) EXPECT_EQ(index_of(csv_row_as_json(rows[k])), long(k));
    expectInstrumentStopped();
}

// ---- refusals ----

TEST_F(BrokerTest, ABrokerRefusingConnectionsIsNamedAndTheInstrumentLeftAlone) {
    const std::string folder = addInstrument("a");
    const int closed = free_port();
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(closed) + "/lab/a";
    const Outcome o = run(cli(folder, {"--mqtt", url, "scan", "--samples", "5", "-o", "run.csv"}));
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("q417cli: broker mqtt://127.0.0.1:" + std::to_string(closed) +
                         ": cannot connect: Connection refused"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(sim().state().hostOpens, 0u);
    EXPECT_FALSE(std::filesystem::exists(folder + "/run.csv"));
    // A fresh sign-on works after it.
    const Outcome again = run(cli(folder, {"version"}));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "version 17\n");
}

TEST_F(BrokerTest, AStopRequestWhileABrokerDoesNotAnswerEndsTheWait) {
    const std::string folder = addInstrument("a");
    // A port that takes the connection (the kernel's backlog) and never
    // answers the MQTT CONNECT.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/lab/a";
    clitest::ChildProcess logger;
    ASSERT_TRUE(
        logger.start(cli(folder, {"--mqtt", url, "scan", "--continuous", "-o", "run.csv"})));
    // The logger's connection is waiting to be accepted.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    const auto sent = std::chrono::steady_clock::now();
    logger.signal(SIGTERM);
    EXPECT_EQ(logger.wait(5000), 128 + SIGTERM);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(2));
    const std::string err = clitest::read_file(folder + "/stderr.txt");
    EXPECT_NE(err.find("q417cli: broker " + url.substr(0, url.rfind("/lab")) +
                       ": the connection was cut short by a stop request"),
              std::string::npos)
        << err;
    EXPECT_EQ(sim().state().hostOpens, 0u);
    EXPECT_FALSE(std::filesystem::exists(folder + "/run.csv"));
    close(fd);
}

// ---- the last will ----

TEST_F(BrokerTest, ALoggerKilledOutrightLeavesOfflineOnItsStatus) {
    const std::string folder = addInstrument("a");
    Subscriber sub(id("will"), broker_->port(), "lab/a/#");
    ASSERT_TRUE(sub.waitSubscribed(10000));
    clitest::ChildProcess logger;
    ASSERT_TRUE(logger.start(cli(folder, {"--interval", "0.05", "--mqtt", broker_->url("lab/a"),
                                          "scan", "--continuous", "-o", "run.csv"})));
    ASSERT_TRUE(eventually([&] { return sub.payloads("lab/a/records").size() >= 5; }, 20000));
    ASSERT_EQ(sub.payloads("lab/a/status"), std::vector<std::string>{"online"});
    logger.signal(SIGKILL);
    EXPECT_EQ(logger.wait(10000), 128 + SIGKILL);
    ASSERT_TRUE(eventually([&] { return sub.payloads("lab/a/status").size() >= 2; }, 20000));
    EXPECT_EQ(sub.payloads("lab/a/status").back(), "offline");
    // Retained: whoever looks later sees it too.
    Subscriber late(id("will-late"), broker_->port(), "lab/a/status", false);
    ASSERT_TRUE(eventually([&] { return !late.payloads("lab/a/status").empty(); }, 10000));
    EXPECT_EQ(late.payloads("lab/a/status")[0], "offline");
    EXPECT_TRUE(late.messages()[0].retained);
}

TEST_F(BrokerTest, SigtermStopsTheScanAndSaysStopped) {
    const std::string folder = addInstrument("a");
    Subscriber sub(id("term"), broker_->port(), "lab/a/#");
    ASSERT_TRUE(sub.waitSubscribed(10000));
    clitest::ChildProcess logger;
    ASSERT_TRUE(logger.start(cli(folder, {"--interval", "0.02", "--mqtt", broker_->url("lab/a"),
                                          "scan", "--continuous", "-o", "run.csv"})));
    ASSERT_TRUE(eventually([&] { return sub.payloads("lab/a/records").size() >= 20; }, 20000));
    logger.signal(SIGTERM);
    EXPECT_EQ(logger.wait(20000), 0) << clitest::read_file(folder + "/stderr.txt");
    const std::vector<std::string> expected = expected_records(folder + "/run.csv");
    ASSERT_GE(expected.size(), 20u);
    // Every record the file holds reached the broker before the logger
    // ended, once.
    const Received got = received_records(sub.payloads("lab/a/records"));
    EXPECT_EQ(got.records, expected);
    EXPECT_EQ(got.redeliveries(), 0);
    EXPECT_EQ(sub.payloads("lab/a/status").back(), "stopped");
    expectInstrumentStopped();
}

// ---- a lab: three instruments, three loggers, one broker ----

TEST_F(BrokerTest, ThreeLoggersEachUnderItsOwnPrefix) {
    const double mv[3] = {1250.0, 2500.0, 4000.0};
    std::vector<std::string> folders;
    for (int k = 0; k < 3; ++k) folders.push_back(addInstrument("i" + std::to_string(k), mv[k]));
    Subscriber sub(id("lab"), broker_->port(), "lab/#");
    ASSERT_TRUE(sub.waitSubscribed(10000));
    std::vector<std::unique_ptr<clitest::ChildProcess>> loggers;
    for (int k = 0; k < 3; ++k) {
        loggers.push_back(std::make_unique<clitest::ChildProcess>());
        ASSERT_TRUE(loggers.back()->start(cli(
            folders[k], {"--interval", "0.02", "--mqtt", broker_->url("lab/i" + std::to_string(k)),
                         k == 1 ? "--mqtt-batch" : "--quiet", k == 1 ? "0.3" : "--quiet", "scan",
                         "--samples", "200", "-o", "run.csv"})));
    }
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(loggers[k]->wait(60000), 0) << clitest::read_file(folders[k] + "/stderr.txt");
    for (int k = 0; k < 3; ++k) {
        const std::string topic = "lab/i" + std::to_string(k) + "/records";
        const std::vector<std::string> expected = expected_records(folders[k] + "/run.csv");
        ASSERT_EQ(expected.size(), 200u);
        ASSERT_TRUE(eventually(
            [&] { return received_records(sub.payloads(topic)).records.size() >= 200; }, 20000))
            << topic;
        const Received got = received_records(sub.payloads(topic));
        EXPECT_EQ(got.records, expected) << topic;
        EXPECT_EQ(got.redeliveries(), 0) << topic;
        // Each prefix carries its own instrument's input.
        const size_t at = expected.front().find("\"millivolts\":");
        ASSERT_NE(at, std::string::npos);
        EXPECT_NEAR(std::strtod(expected.front().c_str() + at + 13, nullptr), mv[k], 0.01)
            << expected.front();
        expectInstrumentStopped(k);
    }
}

// ---- the logger service's command line ----

// The words of the unit's ExecStart as systemd makes them: ${NAME} one word,
// $NAME split at white space (nothing when empty), %i the instance; the
// values from its Environment= lines, then from env (the instance's file).
std::vector<std::string> service_command(const std::string& unitText, const std::string& instance,
                                         std::map<std::string, std::string> env) {
    std::map<std::string, std::string> vars;
    std::string exec;
    const auto expandInstance = [&](std::string v) {
        for (size_t at; (at = v.find("%i")) != std::string::npos;) v.replace(at, 2, instance);
        return v;
    };
    for (const std::string& line : clitest::lines_of(unitText)) {
        if (line.rfind("Environment=", 0) == 0) {
            const std::string kv = line.substr(12);
            const size_t eq = kv.find('=');
            vars[kv.substr(0, eq)] = expandInstance(kv.substr(eq + 1));
        } else if (line.rfind("ExecStart=", 0) == 0) {
            exec = line.substr(10);
        }
    }
    for (const auto& [k, v] : env) vars[k] = v;
    std::vector<std::string> words;
    std::istringstream in(exec);
    for (std::string w; in >> w;) {
        if (w.rfind("${", 0) == 0 && w.back() == '}') {
            words.push_back(vars[w.substr(2, w.size() - 3)]);
        } else if (w[0] == '$') {
            std::istringstream split(vars[w.substr(1)]);
            for (std::string part; split >> part;) words.push_back(part);
        } else {
            words.push_back(expandInstance(w));
        }
    }
    return words;
}

TEST_F(BrokerTest, TheServiceCommandLineRecordsToItsFolderAndStopsCleanlyOnSigterm) {
    const std::string folder = addInstrument("a");
    const std::string out = dir_ + "/var-lib-q417";
    std::filesystem::create_directories(out);
    std::vector<std::string> words =
        service_command(clitest::read_file(Q417_LOGGER_UNIT), "ttyQ417",
                        {{"Q417_PORT", sim().slavePath()},
                         {"Q417_INTERVAL", "0.02"},
                         {"Q417_OUTPUT_DIR", out},
                         {"Q417_BROKER", broker_->url("lab/ttyQ417")},
                         {"Q417_OPTIONS", "--mqtt-batch 0.2"}});
    ASSERT_GT(words.size(), 5u);
    EXPECT_EQ(std::filesystem::path(words[0]).filename(), "q417cli");
    words[0] = Q417CLI_PATH;  // the build's, not the installed one
    Subscriber sub(id("service"), broker_->port(), "lab/ttyQ417/#");
    ASSERT_TRUE(sub.waitSubscribed(10000));
    clitest::Spawn s = cli(folder, {});
    s.argv = words;
    clitest::ChildProcess logger;
    ASSERT_TRUE(logger.start(s));
    ASSERT_TRUE(eventually(
        [&] { return received_records(sub.payloads("lab/ttyQ417/records")).records.size() >= 30; },
        20000));
    logger.signal(SIGTERM);  // systemctl stop
    EXPECT_EQ(logger.wait(20000), 0) << clitest::read_file(folder + "/stderr.txt");
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(out)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    const std::string base = std::filesystem::path(sim().slavePath()).filename();
    EXPECT_EQ(std::filesystem::path(files[0]).filename().string().rfind(base + "-", 0), 0u)
        << files[0];
    const std::vector<std::string> expected = expected_records(files[0]);
    ASSERT_GE(expected.size(), 30u);
    const Received got = received_records(sub.payloads("lab/ttyQ417/records"));
    EXPECT_EQ(got.records, expected);
    EXPECT_EQ(got.redeliveries(), 0);
    EXPECT_EQ(sub.payloads("lab/ttyQ417/status").back(), "stopped");
    expectInstrumentStopped();
}

}  // namespace
}  // namespace labtest
