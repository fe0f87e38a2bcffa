// The broker options' parts called directly: the URL, the credentials file
// and the environment, the client id, the run file's name, the broker's
// metadata and the argument checks of --mqtt and its options.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "cli_mqtt_config.h"
#include "cli_options.h"
#include "cli_output.h"
#include "cli_run_file.h"

namespace q417cli {
namespace {

namespace platform = q417host::platform;
using q417host::metadata_text;
using q417host::RecordFormat;
using q417host::ScanMetadata;

// An empty return string means success. One MqttUrl serves all four parses, so each must set its
// fields anew: the port goes from 1884 to 8883, the default of mqtts, and then to 1883, that of
// mqtt. A slash at the end of the path is dropped from the prefix, so "q417/" gives "q417".
TEST(MqttUrl, HostPortAndPrefix) {
    MqttUrl u;
    ASSERT_EQ(parse_mqtt_url("mqtt://broker.lab:1884/lab/q417/ttyUSB0", &u), "");
    EXPECT_FALSE(u.tls);
    EXPECT_EQ(u.host, "broker.lab");
    EXPECT_EQ(u.port, 1884);
    EXPECT_EQ(u.prefix, "lab/q417/ttyUSB0");
    EXPECT_EQ(broker_name(u), "mqtt://broker.lab:1884");
    ASSERT_EQ(parse_mqtt_url("mqtts://10.0.0.5/q417/", &u), "");
    EXPECT_TRUE(u.tls);
    EXPECT_EQ(u.port, 8883);
    EXPECT_EQ(u.prefix, "q417");
    // The host is stored without its brackets, and broker_name puts them back: without them the
    // colons of "::1" could not be told from the one before the port.
    ASSERT_EQ(parse_mqtt_url("mqtt://[::1]/p", &u), "");
    EXPECT_EQ(u.host, "::1");
    EXPECT_EQ(u.port, 1883);
    EXPECT_EQ(broker_name(u), "mqtt://[::1]:1883");
    ASSERT_EQ(parse_mqtt_url("mqtt://[fe80::2]:1999/a/b", &u), "");
    EXPECT_EQ(u.port, 1999);
}

TEST(MqttUrl, MalformedOnesAreRefusedWithTheReason) {
    // Each second text is only a part of the message and is searched for anywhere in it. Ports 0
    // and 65536 lie just outside the range, and the twenty-digit one is too large for 64 bits, so
    // it must be refused rather than wrapped into a port that looks valid.
    const std::pair<const char*, const char*> cases[] = {
        {"", "not a broker URL"},
        {"http://h/p", "not a broker URL"},
        {"mqtt:/h/p", "not a broker URL"},
        {"mqtt://", "no host"},
        {"mqtt:///p", "no host"},
        {"mqtt://h", "no topic prefix"},
        {"mqtt://h/", "no topic prefix"},
        {"mqtt://h:/p", "no port number after ':'"},
        {"mqtt://h:0/p", "not a port number 1..65535: 0"},
        {"mqtt://h:65536/p", "not a port number 1..65535: 65536"},
        {"mqtt://h:99999999999999999999/p", "not a port number 1..65535"},
        {"mqtt://h:12a/p", "not a port number 1..65535: 12a"},
        {"mqtt://user:pw@h/p", "credentials do not belong in the URL"},
        {"mqtt://h/a/+/b", "may not hold '+', '#' or '?'"},
        {"mqtt://h/a/#", "may not hold '+', '#' or '?'"},
        {"mqtt://h//a", "an empty level"},
        {"mqtt://h/a//b", "an empty level"},
        {"mqtt://[::1/p", "without its closing ']'"},
        {"mqtt://[]/p", "no host"},
        {"mqtt://[::1]x/p", "unexpected text after the IPv6 address"},
        {"mqtt://[zz]/p", "not an IPv6 address"},
        {"mqtt://h h/p", "not a host name or address"},
        {"mqtt://h/a\tb", "control character"},
    };
    for (const auto& [url, says] : cases) {
        MqttUrl u;
        u.host = "untouched";
        const std::string why = parse_mqtt_url(url, &u);
        EXPECT_NE(why.find(says), std::string::npos) << url << ": " << why;
        EXPECT_EQ(u.host, "untouched") << url;
    }
}

// Gives each test a folder of its own with one file name in it, so every call of file() replaces
// the text of the call before.
class Credentials : public ::testing::Test {
  protected:
    void SetUp() override {
        char templ[] = "/tmp/q417auth-XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir_ = templ;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // The mode is set after the writing, with chmod, because the umask would alter a mode given at
    // creation and a mode such as 0400 would bar the writing. A later call opens the same path
    // again, so a test that calls this repeatedly has to keep the owner's write bit.
    std::string file(const std::string& text, mode_t mode = 0600) {
        const std::string path = dir_ + "/auth";
        FILE* f = std::fopen(path.c_str(), "w");
        std::fputs(text.c_str(), f);
        std::fclose(f);
        chmod(path.c_str(), mode);
        return path;
    }
    std::string dir_;
};

TEST_F(Credentials, FromAFileOnlyItsOwnerMayRead) {
    MqttCredentials c;
    // One text for several rules: a comment, a blank line, a CR LF ending whose CR must not end up
    // in the name, and a password that holds '=', a space and '#'. The environment values passed
    // along must lose to the file.
    const std::string path = file("# broker login\n\nusername=logger\r\npassword=a=b c#d\n", 0600);
    ASSERT_EQ(load_mqtt_credentials(path, "env-user", "env-pw", &c), "");
    EXPECT_EQ(c.username, "logger");
    EXPECT_EQ(c.password, "a=b c#d");  // everything after the first '='
    EXPECT_EQ(c.source, "the file " + path);
    // Mode 0400 has no bits for group or others, so it passes. The same c is used again: the empty
    // password shows that "a=b c#d" from the first load is cleared when the new file has no
    // password line.
    ASSERT_EQ(load_mqtt_credentials(file("username=u\n", 0400), nullptr, nullptr, &c), "");
    EXPECT_EQ(c.password, "");
}

TEST_F(Credentials, AFileOthersMayReadOrWriteIsRefused) {
    // Each mode adds at least one group or other bit to the owner's 6, for instance 0640 & 077 =
    // 040. Write access alone, as in 0620, is refused too, since another user could then change
    // the login.
    for (mode_t mode : {0640, 0604, 0620, 0602, 0660, 0644, 0666}) {
        MqttCredentials c;
        const std::string why =
            load_mqtt_credentials(file("username=u\npassword=p\n", mode), nullptr, nullptr, &c);
        char octal[8];
        std::snprintf(octal, sizeof octal, "%03o", static_cast<unsigned>(mode));
        EXPECT_EQ(why, std::string("readable by others than its owner (mode ") + octal +
                           "); chmod 600 it");
        // The text itself is valid, so an empty name shows that nothing of a refused file reaches
        // the caller.
        EXPECT_EQ(c.username, "");
    }
}

TEST_F(Credentials, BadFilesNameTheLineButNeverItsText) {
    // Lines count from 1. Messages without a line number are for what can only be known at the end
    // of the file, that no username came. Here the whole message is compared, not a part of it.
    const std::pair<const char*, const char*> cases[] = {
        {"username=u\nsecret-password\n", "line 2: not a line username=NAME or password=SECRET"},
        {"user=u\n", "line 1: not a line username=NAME or password=SECRET"},
        {"username=u\nusername=v\n", "line 2: a second username"},
        {"username=u\npassword=a\npassword=b\n", "line 3: a second password"},
        {"username=\n", "line 1: an empty username"},
        {"password=p\n", "no username= line"},
        {"", "no username= line"},
        {"=x\n", "line 1: not a line username=NAME or password=SECRET"},
    };
    for (const auto& [text, says] : cases) {
        MqttCredentials c;
        const std::string why = load_mqtt_credentials(file(text), nullptr, nullptr, &c);
        EXPECT_EQ(why, says) << text;
        // A line without '=' may be a password typed on its own, so the message gives its number
        // and leaves out the text, which could otherwise end up in a log.
        EXPECT_EQ(why.find("secret-password"), std::string::npos);
    }
    MqttCredentials c;
    // file() writes only "auth", so "none" does not exist and the system's own error text comes
    // back. The folder does exist and is refused for its type.
    EXPECT_EQ(load_mqtt_credentials(dir_ + "/none", nullptr, nullptr, &c),
              "No such file or directory");
    EXPECT_EQ(load_mqtt_credentials(dir_, nullptr, nullptr, &c), "not a regular file");
}

TEST(CredentialsFromTheEnvironment, UsedWithoutAFile) {
    // An empty path selects the environment values. With neither set the call succeeds and clears
    // the "logger" left in c by the first load; a password without a name is an error, not an
    // anonymous login.
    MqttCredentials c;
    ASSERT_EQ(load_mqtt_credentials("", "logger", "pw", &c), "");
    EXPECT_EQ(c.username, "logger");
    EXPECT_EQ(c.password, "pw");
    ASSERT_EQ(load_mqtt_credentials("", nullptr, nullptr, &c), "");
    EXPECT_EQ(c.username, "");
    EXPECT_EQ(load_mqtt_credentials("", nullptr, "pw", &c),
              "Q417_MQTT_PASSWORD is set without Q417_MQTT_USERNAME");
}

TEST(MqttClientId, FixedPerHostAndPortAndSafe) {
    // Each '/' becomes '_'. The id has to be the same after a restart and differ between loggers,
    // because an MQTT broker drops the older of two connections that use one client id.
    EXPECT_EQ(mqtt_client_id("lab-pc", "/dev/ttyUSB0"), "q417-lab-pc-_dev_ttyUSB0");
    EXPECT_EQ(mqtt_client_id("lab-pc", "/dev/ttyUSB0"), mqtt_client_id("lab-pc", "/dev/ttyUSB0"));
    EXPECT_NE(mqtt_client_id("lab-pc", "/dev/ttyUSB0"), mqtt_client_id("lab-pc", "/dev/ttyUSB1"));
    EXPECT_NE(mqtt_client_id("a", "/dev/ttyUSB0"), mqtt_client_id("b", "/dev/ttyUSB0"));
    // This path has 76 characters, 86 with "q417-host-" before it, and b differs from a only in
    // one more at the end. Simply cutting at 64 would give both the same id, so the shortened form
    // must still depend on the whole path.
    const std::string longPort =
        "/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.4.3:1.0-port0-and-more-and-more";
    const std::string a = mqtt_client_id("host", longPort);
    const std::string b = mqtt_client_id("host", longPort + "1");
    EXPECT_EQ(a.size(), 64u);
    EXPECT_EQ(b.size(), 64u);
    EXPECT_NE(a, b);
    for (char c : a + b)
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
}

TEST(RunFileName, PortAndUtcStartTime) {
    platform::WallTime t;
    t.seconds = 1798254900;  // 2026-12-26T03:15:00Z
    EXPECT_EQ(run_file_name("/dev/ttyUSB0", t, RecordFormat::kCsv, 0),
              "ttyUSB0-20261226T031500Z.csv");
    EXPECT_EQ(run_file_name("COM1", t, RecordFormat::kJsonl, 2), "COM1-20261226T031500Z-2.jsonl");
    // Only the part after the last '/' is used, with the space and the colon turned into '_'.
    // Where that part is empty or "..", as in the next two cases, the word "port" takes its place.
    EXPECT_EQ(run_file_name("/dev/serial/by-id/usb-FTDI x:1", t, RecordFormat::kCsv, 0),
              "usb-FTDI_x_1-20261226T031500Z.csv");
    EXPECT_EQ(run_file_name("/dev/", t, RecordFormat::kCsv, 0), "port-20261226T031500Z.csv");
    EXPECT_EQ(run_file_name("..", t, RecordFormat::kCsv, 0), "port-20261226T031500Z.csv");
}

TEST(BrokerMetadata, TheJsonLinesKeysAndTheHost) {
    ScanMetadata m;
    m.program = "q417cli 1.1.0";
    m.start = "2026-12-26T03:15:00.000Z";
    m.port = "COM1";
    m.device = "/dev/ttyUSB0";
    m.lineRate = 9600;
    m.intervalSeconds = 0.5;
    m.scanChannel = 1;
    m.instrumentVersion = 17;
    std::string line = metadata_text(RecordFormat::kJsonl, m);
    // Takes off the newline and the closing brace, so that the host can be added as the last key
    // of the same object. The expected broker text ends at the brace, without a newline.
    line.pop_back();
    line.pop_back();
    EXPECT_EQ(broker_metadata(m, "lab \"pc\""), line + ",\"host\":\"lab \\\"pc\\\"\"}");
    const std::string objects[] = {"{\"index\":0}", "{\"index\":1}"};
    EXPECT_EQ(json_array(objects, 2), "[{\"index\":0},{\"index\":1}]");
    // The count decides, not the array's length: with 0 the two objects are left out and the array
    // is still valid JSON.
    EXPECT_EQ(json_array(objects, 0), "[]");
}

// Puts a program name in front, as main's argv has one, and returns the error text, empty on
// success. No null pointer follows the last argument, so parse_arguments has to stop by the count.
std::string parse(std::vector<const char*> args, Options* o) {
    args.insert(args.begin(), "q417cli");
    return parse_arguments(static_cast<int>(args.size()), args.data(), o);
}

TEST(MqttOptions, Parsed) {
    Options o;
    ASSERT_EQ(parse({"--mqtt", "mqtt://h/p", "--mqtt-batch", "2.5", "--mqtt-queue", "100",
                     "--mqtt-auth", "a", "scan", "--continuous"},
                    &o),
              "");
    EXPECT_EQ(o.mqtt.prefix, "p");
    EXPECT_EQ(o.mqttBatch, 2.5);
    EXPECT_EQ(o.mqttQueue, 100);
    EXPECT_EQ(o.mqttAuth, "a");
    // The same Options is parsed into again, now with some options in the "--name=value" form. The
    // queue goes from 100 back to its default, so values of an earlier parse do not linger.
    ASSERT_EQ(parse({"--mqtt=mqtts://h/p", "--mqtt-cafile=ca", "--mqtt-cert", "c", "--mqtt-key",
                     "k", "scan", "1"},
                    &o),
              "");
    EXPECT_TRUE(o.mqtt.tls);
    EXPECT_EQ(o.mqttQueue, 216000);  // an hour at the shortest interval, 1/60 s
    EXPECT_EQ(o.mqttCafile, "ca");
    ASSERT_EQ(parse({"--output-dir", "/var/lib/q417", "scan", "1"}, &o), "");
    EXPECT_EQ(o.outputDir, "/var/lib/q417");
}

TEST(MqttOptions, BadOnesNameTheOption) {
    // Covers options without --mqtt, values out of range and TLS options that lack their URL
    // scheme or their partner. "nan" has its own case because every ordering comparison with NaN
    // is false, so a plain test for zero or less would let it through. The text for
    // --mqtt-password has no value after the option name, unlike those for batch and queue.
    const std::pair<std::vector<const char*>, const char*> cases[] = {
        {{"--mqtt", "mqtt://h", "scan", "1"}, "--mqtt mqtt://h: no topic prefix"},
        {{"--mqtt"}, "--mqtt: needs a broker URL"},
        {{"--mqtt", "mqtt://h/p", "version"}, "--mqtt mqtt://h/p: only a scan publishes records"},
        {{"--mqtt-batch", "1", "scan", "1"}, "--mqtt-batch: an option of --mqtt URL"},
        {{"--mqtt-queue", "5", "scan", "1"}, "--mqtt-queue: an option of --mqtt URL"},
        {{"--mqtt-auth", "f", "scan", "1"}, "--mqtt-auth: an option of --mqtt URL"},
        {{"--mqtt", "mqtt://h/p", "--mqtt-batch", "0", "scan", "1"},
         "--mqtt-batch 0: not a period in seconds"},
        {{"--mqtt", "mqtt://h/p", "--mqtt-batch", "nan", "scan", "1"},
         "--mqtt-batch nan: not a period"},
        {{"--mqtt", "mqtt://h/p", "--mqtt-queue", "0", "scan", "1"},
         "--mqtt-queue 0: not a record count 1..100000000"},
        {{"--mqtt", "mqtt://h/p", "--mqtt-cafile", "ca", "scan", "1"},
         "--mqtt mqtt://h/p: the TLS options need an mqtts:// URL"},
        {{"--mqtt", "mqtts://h/p", "--mqtt-cert", "c", "scan", "1"},
         "--mqtt-cert: needs --mqtt-key too"},
        {{"--mqtt", "mqtts://h/p", "--mqtt-key", "k", "scan", "1"},
         "--mqtt-key: needs --mqtt-cert too"},
        {{"--mqtt", "mqtt://h/p", "--mqtt-password", "x", "scan", "1"},
         "--mqtt-password: credentials are never given on the command line"},
        {{"--mqtt", "mqtt://h/p", "--mqtt-auth", "", "scan", "1"}, "--mqtt-auth: needs a file"},
    };
    for (const auto& [args, says] : cases) {
        Options o;
        const std::string why = parse(args, &o);
        // rfind with position 0 can match only at the start, so the message must open with the
        // option's name, while its end is left free.
        EXPECT_EQ(why.rfind(says, 0), 0u) << why;
    }
}

}  // namespace
}  // namespace q417cli
