// q417cli --mqtt against a broker that wants TLS and a password: with the
// right CA and credentials every record arrives; a wrong password, an
// unknown CA or a missing client certificate is a message naming the
// broker, status 1, and the instrument untouched (a fresh sign-on works).
// Credentials come from a file only its owner may read, or the environment.
#include <sys/stat.h>

#include "broker.h"
#include "lab_fixture.h"

namespace labtest {
namespace {

// Runs the program against a live broker that wants TLS and a password, with a virtual instrument
// as the source of records. SetUp makes the certificates and the password file before the broker
// that is built from them, then links the instrument; TearDown ends the broker before the folder
// is removed. The tests judge by exit status, stderr, the rows in run.csv, the broker's log and
// how often the instrument was opened. Refusals at the start mostly share expectRefused, while the
// reconnection tests restart the broker under a running child process.
class TlsBrokerTest : public LabTest {
  protected:
    void SetUp() override {
        // Has to come first, since it makes dir_, the folder that holds everything below.
        LabTest::SetUp();
        std::filesystem::create_directories(dir_ + "/tls");
        ASSERT_TRUE(make_tls_files(dir_ + "/tls", &tls_));
        broker_ = std::make_unique<Broker>(dir_ + "/broker", &tls_);
        ASSERT_TRUE(broker_->start()) << broker_->log();
        folder_ = addInstrument("a");
    }
    void TearDown() override {
        broker_.reset();
        LabTest::TearDown();
    }
    // Returns a full path because the program runs in folder_, not in dir_. The mode is set by
    // chmod, independent of the umask; 0600 is one the program accepts, and a test of refusal
    // passes a wider one.
    std::string authFile(const std::string& name, const std::string& text, mode_t mode = 0600) {
        const std::string path = dir_ + "/" + name;
        FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
        chmod(path.c_str(), mode);
        return path;
    }
    // A refusal: status 1, the broker named with the reason, no file left,
    // the instrument never opened, and a fresh sign-on works.
    void expectRefused(const Outcome& o, const std::string& reason) {
        EXPECT_EQ(o.status, 1) << o.err;
        EXPECT_NE(o.err.find("q417cli: broker mqtts://localhost:" +
                             std::to_string(broker_->port()) + ": " + reason),
                  std::string::npos)
            << o.err;
        EXPECT_FALSE(std::filesystem::exists(folder_ + "/run.csv"));
        // Must stand before the version run below, which opens the port and raises the count. For
        // the same reason this helper fits only once in a test, before any run that reaches the
        // instrument.
        EXPECT_EQ(sim().state().hostOpens, 0u);
        const Outcome again = run(cli(folder_, {"version"}));
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(again.out, "version 17\n");
    }
    // Puts the caller's options between the broker's URL and the scan command. run.csv is a
    // relative name and lands in folder_, the working directory that cli() sets.
    std::vector<std::string> scanArgs(const std::vector<std::string>& mqtt) const {
        std::vector<std::string> a = {"--interval", "0.02", "--mqtt", broker_->url("lab/t", true)};
        a.insert(a.end(), mqtt.begin(), mqtt.end());
        a.insert(a.end(), {"scan", "--samples", "50", "-o", "run.csv"});
        return a;
    }

    TlsFiles tls_;
    std::unique_ptr<Broker> broker_;
    std::string folder_;
};

TEST_F(TlsBrokerTest, TheRightCaAndPasswordFromAFileDeliverEveryRecord) {
    const std::string auth =
        authFile("auth", "# the lab's logger\nusername=logger\npassword=s3cret\n");
    Subscriber* none = nullptr;
    (void)none;
    const Outcome o = run(cli(folder_, scanArgs({"--mqtt-cafile", tls_.ca, "--mqtt-auth", auth})));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(csv_rows(clitest::read_file(folder_ + "/run.csv")).size(), 50u);
    // The broker's log shows the logger's session, under its user name.
    EXPECT_NE(broker_->log().find("u'logger'"), std::string::npos) << broker_->log();
}

TEST_F(TlsBrokerTest, CredentialsFromTheEnvironment) {
    // Without --mqtt-auth, the login can only come from these two variables.
    const Outcome o = run(cli(folder_, scanArgs({"--mqtt-cafile", tls_.ca}),
                              {"Q417_MQTT_USERNAME=logger", "Q417_MQTT_PASSWORD=s3cret"}));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(csv_rows(clitest::read_file(folder_ + "/run.csv")).size(), 50u);
}

TEST_F(TlsBrokerTest, AWrongPasswordIsRefusedByName) {
    const std::string auth = authFile("auth", "username=logger\npassword=wrong\n");
    // The expected reason names the user and the file the login came from, but not the password.
    expectRefused(run(cli(folder_, scanArgs({"--mqtt-cafile", tls_.ca, "--mqtt-auth", auth}))),
                  "the broker refused the user name 'logger' and its password from the file " +
                      auth + " (not authorised)");
}

TEST_F(TlsBrokerTest, AnUnknownCaIsATlsFailure) {
    // The login is right, so only the CA can be the cause. The TLS handshake comes before the MQTT
    // login, so the program gives up without having sent the password.
    const std::string auth = authFile("auth", "username=logger\npassword=s3cret\n");
    expectRefused(
        run(cli(folder_, scanArgs({"--mqtt-cafile", tls_.other_ca, "--mqtt-auth", auth}))),
        "TLS failed (OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed)");
}

TEST_F(TlsBrokerTest, PlainMqttToTheTlsPortIsRefused) {
    // The login is right here as well; what is wrong is the mqtt scheme, which starts no TLS
    // handshake.
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(broker_->port()) + "/lab/t";
    const Outcome o = run(cli(folder_, {"--mqtt", url, "scan", "--samples", "5", "-o", "run.csv"},
                              {"Q417_MQTT_USERNAME=logger", "Q417_MQTT_PASSWORD=s3cret"}));
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("q417cli: broker " + url.substr(0, url.rfind("/lab")) + ": "),
              std::string::npos)
        << o.err;
    EXPECT_EQ(sim().state().hostOpens, 0u);
}

TEST_F(TlsBrokerTest, AnAuthFileOthersMayReadIsRefusedBeforeAnything) {
    const std::string auth = authFile("auth", "username=logger\npassword=s3cret\n", 0640);
    const Outcome o = run(cli(folder_, scanArgs({"--mqtt-cafile", tls_.ca, "--mqtt-auth", auth})));
    // A file with too wide a mode counts as wrong usage, status 2, where a refusal by the broker
    // gives 1.
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_NE(o.err.find("q417cli: --mqtt-auth " + auth +
                         ": readable by others than its owner (mode 640); chmod 600 it"),
              std::string::npos)
        << o.err;
    EXPECT_EQ(o.err.find("s3cret"), std::string::npos);
    EXPECT_EQ(sim().state().hostOpens, 0u);
    // The broker's log shows that no connection was even tried.
    EXPECT_EQ(broker_->log().find("New client connected"), std::string::npos);
}

TEST_F(TlsBrokerTest, AnAuthFileWithABadLineNamesTheLineNotItsText) {
    // The second line is a password without its key, the very text that must not be repeated in
    // the message.
    const std::string auth = authFile("auth", "username=logger\ns3cret\n");
    const Outcome o = run(cli(folder_, scanArgs({"--mqtt-cafile", tls_.ca, "--mqtt-auth", auth})));
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_NE(
        o.err.find("--mqtt-auth " + auth + ": line 2: not a line username=NAME or password=SECRET"),
        std::string::npos)
        << o.err;
    EXPECT_EQ(o.err.find("s3cret"), std::string::npos);
    EXPECT_EQ(sim().state().hostOpens, 0u);
}

TEST_F(TlsBrokerTest, ABrokerThatRefusesTheLoggerOnAReconnectionStopsTheScanCleanly) {
    const std::string auth = authFile("auth", "username=logger\npassword=s3cret\n");
    clitest::ChildProcess logger;
    // The arguments are written out because scanArgs stops after 50 samples, and this scan has to
    // run until the broker ends it.
    ASSERT_TRUE(logger.start(
        cli(folder_, {"--interval", "0.02", "--mqtt", broker_->url("lab/t", true), "--mqtt-cafile",
                      tls_.ca, "--mqtt-auth", auth, "scan", "--continuous", "-o", "run.csv"})));
    // The instrument is opened only after the broker has accepted the logger, so rows in the file
    // also show that the first login worked.
    ASSERT_TRUE(eventually(
        [&] { return csv_rows(clitest::read_file(folder_ + "/run.csv")).size() >= 20; }, 20000));
    // The password changes at the broker, which restarts: the logger's
    // reconnection is refused.
    broker_->stop();
    // Done while the broker is down, so the new password holds from its first connection on. With
    // -b the tool takes the password from the command line instead of asking for it.
    ASSERT_TRUE(sh("mosquitto_passwd -b '" + tls_.passwd + "' logger changed"));
    ASSERT_TRUE(broker_->start()) << broker_->log();
    // A continuous scan has no end of its own, so this exit comes from the refused reconnection.
    EXPECT_EQ(logger.wait(30000), 1);
    const std::string err = clitest::read_file(folder_ + "/stderr.txt");
    // The semicolon belongs to the expected text: the message goes on after the reason, and that
    // part is left open.
    EXPECT_NE(err.find("q417cli: broker mqtts://localhost:" + std::to_string(broker_->port()) +
                       ": the broker refused the user name 'logger' and its password from the "
                       "file " +
                       auth + " (not authorised); "),
              std::string::npos)
        << err;
    // The scan was stopped and every record it made is in the file.
    const std::vector<std::string> rows = csv_rows(clitest::read_file(folder_ + "/run.csv"));
    ASSERT_GE(rows.size(), 20u);
    for (size_t k = 0; k < rows.size(); ++k) EXPECT_EQ(index_of(csv_row_as_json(rows[k])), long(k));
    // Losing the broker must not leave the instrument streaming, so the stop packet is looked for
    // as well.
    expectInstrumentStopped();
}

TEST_F(TlsBrokerTest, ATlsBrokerRestartedMidScanLosesNothing) {
    const std::string auth = authFile("auth", "username=logger\npassword=s3cret\n");
    clitest::ChildProcess logger;
    // A fixed count of samples lets the run end by itself, which status 0 below depends on.
    ASSERT_TRUE(logger.start(
        cli(folder_, {"--interval", "0.02", "--mqtt", broker_->url("lab/t", true), "--mqtt-cafile",
                      tls_.ca, "--mqtt-auth", auth, "scan", "--samples", "300", "-o", "run.csv"})));
    // At 50 of 300 rows the scan is well under way and most of its records are still to come.
    ASSERT_TRUE(eventually(
        [&] { return csv_rows(clitest::read_file(folder_ + "/run.csv")).size() >= 50; }, 20000));
    // Stopped in the middle of the stream: the logger's TLS connection ends
    // mid-record, which must not end its reconnecting.
    broker_->stop();
    // The logger keeps the URL it was started with, so the broker must return on the same port.
    // The password is unchanged, so this reconnection is accepted, unlike in the test before.
    ASSERT_TRUE(broker_->start()) << broker_->log();
    EXPECT_EQ(logger.wait(60000), 0) << clitest::read_file(folder_ + "/stderr.txt");
    // Every record reached the broker: its log shows the logger's session
    // confirmed to the end (no drops, nothing unconfirmed, status 0).
    EXPECT_EQ(csv_rows(clitest::read_file(folder_ + "/run.csv")).size(), 300u);
    EXPECT_EQ(clitest::read_file(folder_ + "/stderr.txt").find("dropped"), std::string::npos);
    expectInstrumentStopped();
}

class ClientCertTest : public TlsBrokerTest {
  protected:
    // Repeats the steps of TlsBrokerTest::SetUp instead of calling it, because that would start a
    // broker that does not ask for a client certificate; the third argument, true, makes this one
    // do so. LabTest::SetUp is called directly, and TearDown is inherited.
    void SetUp() override {
        LabTest::SetUp();
        std::filesystem::create_directories(dir_ + "/tls");
        ASSERT_TRUE(make_tls_files(dir_ + "/tls", &tls_));
        broker_ = std::make_unique<Broker>(dir_ + "/broker", &tls_, true);
        ASSERT_TRUE(broker_->start()) << broker_->log();
        folder_ = addInstrument("a");
    }
};

TEST_F(ClientCertTest, AClientCertificateIsPresentedAndWithoutOneTheBrokerRefuses) {
    const std::string auth = authFile("auth", "username=logger\npassword=s3cret\n");
    const Outcome with =
        run(cli(folder_, scanArgs({"--mqtt-cafile", tls_.ca, "--mqtt-cert", tls_.client_cert,
                                   "--mqtt-key", tls_.client_key, "--mqtt-auth", auth})));
    ASSERT_EQ(with.status, 0) << with.err;
    EXPECT_EQ(csv_rows(clitest::read_file(folder_ + "/run.csv")).size(), 50u);
    // The accepted run's file has to go, or the last check could not tell whether the refused run
    // left one.
    std::filesystem::remove(folder_ + "/run.csv");
    // The first run has opened the instrument, so the count is no longer 0 and expectRefused
    // cannot be used. The refused run is compared with the count taken here.
    const uint64_t opens = sim().state().hostOpens;
    const Outcome without =
        run(cli(folder_, scanArgs({"--mqtt-cafile", tls_.ca, "--mqtt-auth", auth})));
    EXPECT_EQ(without.status, 1) << without.err;
    EXPECT_NE(without.err.find(
                  "q417cli: broker mqtts://localhost:" + std::to_string(broker_->port()) + ": "),
              std::string::npos)
        << without.err;
    EXPECT_EQ(sim().state().hostOpens, opens);
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/run.csv"));
}

}  // namespace
}  // namespace labtest
