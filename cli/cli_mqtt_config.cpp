/*
 * Turns the broker settings, given as text, into checked values: a URL into host, port, TLS flag
 * and topic prefix, and a file or two environment values into credentials. It also builds the
 * strings the publisher needs: the broker's display name, the client id and a JSON array. The
 * functions share no state and can be called in any order. Both loaders fill a local struct and
 * copy it to *out on success, so a refused input leaves the caller's struct as it was and comes
 * back as a non-empty reason.
 */
#include "cli_mqtt_config.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace q417cli {

namespace {

bool valid_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

}  // namespace

std::string parse_mqtt_url(const std::string& text, MqttUrl* out) {
    MqttUrl u;
    std::string rest;
    if (text.rfind("mqtt://", 0) == 0) {
        rest = text.substr(7);
    } else if (text.rfind("mqtts://", 0) == 0) {
        u.tls = true;
        rest = text.substr(8);
    } else {
        return "not a broker URL; use mqtt://HOST[:PORT]/PREFIX or mqtts://HOST[:PORT]/PREFIX";
    }
    const size_t slash = rest.find('/');
    const std::string authority = rest.substr(0, slash);
    std::string path = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    // Looked for before the first '/' only, so an '@' in the topic prefix passes. The message
    // leaves the text out because it may hold a password.
    if (authority.find('@') != std::string::npos)
        return "credentials do not belong in the URL; use --mqtt-auth FILE or the environment";
    std::string portText;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return "an IPv6 address without its closing ']'";
        u.host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return "unexpected text after the IPv6 address";
            portText = after.substr(1);
            if (portText.empty()) return "no port number after ':'";
        }
        if (u.host.empty()) return "no host";
        for (char c : u.host)
            if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'))
                return "not an IPv6 address in brackets";
    } else {
        // The first ':' ends the host, so an IPv6 address without brackets fails: "fe80::1" gives
        // host "fe80" and port text ":1", which the digit loop refuses.
        const size_t colon = authority.find(':');
        u.host = authority.substr(0, colon);
        if (colon != std::string::npos) {
            portText = authority.substr(colon + 1);
            if (portText.empty()) return "no port number after ':'";
        }
        if (u.host.empty()) return "no host (mqtt://HOST[:PORT]/PREFIX)";
        for (char c : u.host)
            if (!valid_host_char(c)) return "not a host name or address: " + u.host;
    }
    u.port = u.tls ? 8883 : 1883;
    if (!portText.empty()) {
        long p = 0;
        for (char c : portText) {
            // Testing p before each further digit keeps it from overflowing on a long string: p is
            // at most 65535 here, so the next step reaches 655359 at most.
            if (c < '0' || c > '9' || p > 65535) return "not a port number 1..65535: " + portText;
            p = p * 10 + (c - '0');
        }
        if (p < 1 || p > 65535) return "not a port number 1..65535: " + portText;
        u.port = static_cast<int>(p);
    }
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty()) return "no topic prefix after the host (mqtt://HOST[:PORT]/PREFIX)";
    // '+' and '#' are MQTT's subscription wildcards, which a topic that is published to may not
    // contain.
    if (path.find_first_of("+#?") != std::string::npos)
        return "the topic prefix may not hold '+', '#' or '?': " + path;
    if (path.find("//") != std::string::npos || path[0] == '/')
        return "the topic prefix has an empty level: " + path;
    // The cast matters where char is signed: UTF-8 bytes above 0x7F would be negative and count as
    // control characters.
    for (char c : path)
        if (static_cast<unsigned char>(c) < 0x20)
            return "the topic prefix holds a control character";
    if (path.size() > 1000) return "the topic prefix is longer than 1000 characters";
    u.prefix = path;
    *out = u;
    return "";
}

std::string broker_name(const MqttUrl& url) {
    const bool v6 = url.host.find(':') != std::string::npos;
    return std::string(url.tls ? "mqtts://" : "mqtt://") + (v6 ? "[" : "") + url.host +
           (v6 ? "]" : "") + ":" + std::to_string(url.port);
}

std::string load_mqtt_credentials(const std::string& authFile, const char* envUser,
                                  const char* envPassword, MqttCredentials* out) {
    MqttCredentials c;
    if (authFile.empty()) {
        c.username = envUser != nullptr ? envUser : "";
        c.password = envPassword != nullptr ? envPassword : "";
        c.source = "the environment (Q417_MQTT_USERNAME, Q417_MQTT_PASSWORD)";
        if (c.username.empty() && !c.password.empty())
            return "Q417_MQTT_PASSWORD is set without Q417_MQTT_USERNAME";
        *out = c;
        return "";
    }
#ifndef _WIN32
    struct stat st {};
    if (stat(authFile.c_str(), &st) != 0) return std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    // Mask 077 covers the group and other bits: mode 0640 leaves 040 and is refused, 0600 leaves
    // 0.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%03o", static_cast<unsigned>(st.st_mode & 0777));
        return std::string("readable by others than its owner (mode ") + mode + "); chmod 600 it";
    }
#endif
    std::ifstream in(authFile, std::ios::binary);
    if (!in) return std::strerror(errno);
    c.source = "the file " + authFile;
    std::string line;
    bool haveUser = false, havePassword = false;
    for (int number = 1; std::getline(in, line); ++number) {
        // The file is opened in binary mode, so the '\r' of a CRLF line end is still there and
        // would become part of the name or password.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        // Splits at the first '=', so a password may itself contain '='. The value is kept
        // exactly, spaces included, while a space before the '=' becomes part of the key and gets
        // the line refused.
        const size_t eq = line.find('=');
        const std::string key =
            eq == std::string::npos ? std::string() : line.substr(start, eq - start);
        const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
        const std::string where = "line " + std::to_string(number);
        if (key == "username") {
            if (haveUser) return where + ": a second username";
            if (value.empty()) return where + ": an empty username";
            c.username = value;
            haveUser = true;
        } else if (key == "password") {
            if (havePassword) return where + ": a second password";
            c.password = value;
            havePassword = true;
        } else {
            return where + ": not a line username=NAME or password=SECRET";
        }
        // std::getline keeps NUL bytes, and a C string made from the value would end at the first
        // one.
        if (value.find('\0') != std::string::npos) return where + ": holds a NUL byte";
    }
    if (in.bad()) return "cannot be read";
    // A missing password line is accepted; the password then stays empty.
    if (!haveUser) return "no username= line";
    *out = c;
    return "";
}

std::string mqtt_client_id(const std::string& host, const std::string& port) {
    std::string id = "q417-";
    const std::string whole = host + "-" + port;
    for (char c : whole) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_';
        id += keep ? c : '_';
    }
    // The prefix takes 5 characters, so the hash comes in once host, '-' and port exceed 59.
    if (id.size() > 64) {
        // FNV-1a of the whole, so that two long names that share a start
        // still differ.
        uint64_t h = 1469598103934665603ULL;
        // Hashes the names before their characters were replaced, so differences lost in the id
        // still count.
        for (char c : whole) {
            h ^= static_cast<unsigned char>(c);
            h *= 1099511628211ULL;
        }
        char tail[20];
        std::snprintf(tail, sizeof tail, "-%016llx", static_cast<unsigned long long>(h));
        // The tail is '-' and 16 hex digits, 17 characters, which leaves 47 of the readable start
        // and makes 64 in all.
        id = id.substr(0, 64 - 17) + tail;
    }
    return id;
}

// The objects are joined as they are, without a check that they are valid JSON. A count of 0 gives
// "[]" and reads nothing from the pointer.
std::string json_array(const std::string* objects, size_t count) {
    std::string out = "[";
    for (size_t k = 0; k < count; ++k) {
        if (k > 0) out += ',';
        out += objects[k];
    }
    return out + "]";
}

}  // namespace q417cli
