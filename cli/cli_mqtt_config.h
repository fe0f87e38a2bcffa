// What q417cli needs to publish a scan to an MQTT broker, worked out before
// anything touches the port: the broker's URL, the credentials (from a file
// only its owner may read, or the environment; never the command line) and
// the fixed client id of the logger's persistent session. Pure functions
// apart from reading the credentials file; the publisher itself is in
// cli_mqtt.h.
#pragma once

#include <string>

namespace q417cli {

// mqtt://HOST[:PORT]/TOPIC-PREFIX or mqtts://HOST[:PORT]/TOPIC-PREFIX.
struct MqttUrl {
    bool tls = false;
    std::string host;    // a name, an IPv4 address or an IPv6 address without brackets
    int port = 0;        // 1883 for mqtt, 8883 for mqtts unless given
    std::string prefix;  // lab/q417/ttyUSB0: the topics are PREFIX/records, /meta, /status
};

// Parses text into *out. Returns "" or why the URL is refused, e.g. "no
// topic prefix after the host (mqtt://HOST[:PORT]/PREFIX)".
std::string parse_mqtt_url(const std::string& text, MqttUrl* out);

// "mqtt://localhost:1883", the broker as messages name it.
std::string broker_name(const MqttUrl& url);

struct MqttCredentials {
    std::string username;  // empty: connect without a user name
    std::string password;
    std::string source;  // "the file F", "the environment": for messages
};

// The user name and password: from authFile when it is not empty (refused
// unless only its owner may read or write it: no group or other permission
// bits), else from the environment values envUser and envPassword (either
// may be null). The file holds lines username=NAME and password=SECRET;
// blank lines and lines starting with '#' are skipped; anything else is
// refused with its line number (never its text, which may be a secret).
// Returns "" or the reason.
std::string load_mqtt_credentials(const std::string& authFile, const char* envUser,
                                  const char* envPassword, MqttCredentials* out);

// The logger's client id: the same for every run on this host and port, so
// that the broker keeps the session (and the records in it) across restarts.
// Only letters, digits, '-' and '_'; at most 64 characters (a longer one
// ends in a hash of the whole, so two ports never share one).
std::string mqtt_client_id(const std::string& host, const std::string& port);

// The JSON array of the record objects given, each without its newline.
std::string json_array(const std::string* objects, size_t count);

}  // namespace q417cli
