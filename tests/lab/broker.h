// What the lab tests run beside q417cli: Debian's mosquitto broker on a free
// loopback port with a configuration of its own in a temporary folder
// (persistence on, so sessions outlive a restart), optionally with TLS from
// a CA made here with openssl and a password file from mosquitto_passwd;
// and a subscriber on libmosquitto with a persistent session at QoS 1.
// Every process is ended by its own pid.
#pragma once

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "child_process.h"

namespace labtest {

using clitest::ChildProcess;
using clitest::eventually;
using clitest::Spawn;

// A port the system has just handed out, so free for now.
inline int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

inline bool port_accepts(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// Runs a shell command line; true when it exits 0.
inline bool sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

struct TlsFiles {
    std::string ca, server_cert, server_key, other_ca, client_cert, client_key, passwd;
};

// A CA, a server certificate for localhost and 127.0.0.1 signed by it, a
// client certificate signed by it, a second CA that signed nothing here,
// and a password file with the user logger (password s3cret).
inline bool make_tls_files(const std::string& dir, TlsFiles* f) {
    f->ca = dir + "/ca.crt";
    f->server_cert = dir + "/server.crt";
    f->server_key = dir + "/server.key";
    f->other_ca = dir + "/other-ca.crt";
    f->client_cert = dir + "/client.crt";
    f->client_key = dir + "/client.key";
    f->passwd = dir + "/passwd";
    const std::string d = "'" + dir + "'";
    const std::string req = "openssl req -newkey rsa:2048 -nodes -subj ";
    return sh("cd " + d +
              " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=q417-test-ca "
              "-keyout ca.key -out ca.crt") &&
           sh("cd " + d +
              " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=other-ca "
              "-keyout other-ca.key -out other-ca.crt") &&
           sh("cd " + d + " && " + req + "/CN=localhost -keyout server.key -out server.csr") &&
           sh("cd " + d +
              " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > san.ext && "
              "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
              "-extfile san.ext -out server.crt") &&
           sh("cd " + d + " && " + req + "/CN=q417-logger -keyout client.key -out client.csr") &&
           sh("cd " + d +
              " && openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key "
              "-CAcreateserial -days 2 -out client.crt") &&
           sh("cd " + d + " && mosquitto_passwd -c -b passwd logger s3cret") &&
           sh("chmod 644 " + d + "/*.key " + d + "/passwd");
}

class Broker {
  public:
    // tls: a TLS listener with the files (password needed); clientCerts:
    // a client certificate is required too.
    explicit Broker(const std::string& dir, const TlsFiles* tls = nullptr, bool clientCerts = false)
        : dir_(dir) {
        std::filesystem::create_directories(dir_ + "/data");
        port_ = free_port();
        std::string conf =
            "per_listener_settings false\n"
            "persistence true\n"
            "persistence_location " +
            dir_ +
            "/data/\n"
            "autosave_interval 1\n"
            "log_dest file " +
            dir_ +
            "/mosquitto.log\n"
            "log_type all\n"
            // Run as the test's user: as root it would drop to
            // the user mosquitto, who may not write here.
            "user root\n"
            "max_queued_messages 0\n"
            "listener " +
            std::to_string(port_) + " 127.0.0.1\n";
        if (tls == nullptr) {
            conf += "allow_anonymous true\n";
        } else {
            conf += "allow_anonymous false\npassword_file " + tls->passwd + "\ncafile " + tls->ca +
                    "\ncertfile " + tls->server_cert + "\nkeyfile " + tls->server_key + "\n";
            if (clientCerts) conf += "require_certificate true\n";
        }
        conf_ = dir_ + "/mosquitto.conf";
        FILE* f = std::fopen(conf_.c_str(), "w");
        if (f != nullptr) {
            std::fputs(conf.c_str(), f);
            std::fclose(f);
        }
    }
    ~Broker() { stop(); }

    bool start() {
        Spawn s;
        s.argv = {"/usr/sbin/mosquitto", "-c", conf_};
        s.cwd = dir_;
        s.stdoutFile = dir_ + "/stdout.txt";
        s.stderrFile = dir_ + "/stderr.txt";
        proc_ = std::make_unique<ChildProcess>();
        if (!proc_->start(s)) return false;
        return eventually([&] { return port_accepts(port_) || !proc_->running(); }, 10000) &&
               proc_->running();
    }
    // SIGTERM: the broker saves its sessions and messages, then ends.
    void stop() {
        if (!proc_) return;
        proc_->signal(SIGTERM);
        proc_->wait(10000);
        proc_.reset();
    }
    int port() const { return port_; }
    std::string url(const std::string& prefix, bool tls = false) const {
        return std::string(tls ? "mqtts://localhost:" : "mqtt://127.0.0.1:") +
               std::to_string(port_) + "/" + prefix;
    }
    std::string log() const { return clitest::read_file(dir_ + "/mosquitto.log"); }

  private:
    std::string dir_, conf_;
    int port_ = -1;
    std::unique_ptr<ChildProcess> proc_;
};

// A subscriber with a persistent session (clean session off, a fixed id):
// what the broker held for it while it or the broker was away comes once
// it is back. Reconnects by itself.
class Subscriber {
  public:
    struct Message {
        std::string topic, payload;
        bool retained = false;
    };

    Subscriber(const std::string& id, int port, const std::string& filter, bool persistent = true)
        : filter_(filter) {
        static std::once_flag once;
        std::call_once(once, [] { mosquitto_lib_init(); });
        mosq_ = mosquitto_new(id.c_str(), !persistent, this);
        mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
        mosquitto_connect_callback_set(mosq_, [](struct mosquitto* m, void* obj, int rc) {
            auto* self = static_cast<Subscriber*>(obj);
            if (rc != 0) return;
            mosquitto_subscribe(m, nullptr, self->filter_.c_str(), 1);
        });
        mosquitto_subscribe_callback_set(mosq_,
                                         [](struct mosquitto*, void* obj, int, int, const int*) {
                                             static_cast<Subscriber*>(obj)->subscribed_ = true;
                                         });
        mosquitto_message_callback_set(
            mosq_, [](struct mosquitto*, void* obj, const struct mosquitto_message* msg) {
                auto* self = static_cast<Subscriber*>(obj);
                std::lock_guard<std::mutex> lock(self->mu_);
                self->messages_.push_back({msg->topic,
                                           std::string(static_cast<const char*>(msg->payload),
                                                       static_cast<size_t>(msg->payloadlen)),
                                           msg->retain});
            });
        mosquitto_connect_async(mosq_, "127.0.0.1", port, 30);
        mosquitto_loop_start(mosq_);
    }
    ~Subscriber() {
        mosquitto_disconnect(mosq_);
        mosquitto_loop_stop(mosq_, true);
        mosquitto_destroy(mosq_);
    }
    bool waitSubscribed(int ms) {
        return eventually([&] { return subscribed_.load(); }, ms);
    }
    std::vector<Message> messages() const {
        std::lock_guard<std::mutex> lock(mu_);
        return messages_;
    }
    std::vector<std::string> payloads(const std::string& topic) const {
        std::vector<std::string> out;
        for (const Message& m : messages())
            if (m.topic == topic) out.push_back(m.payload);
        return out;
    }

  private:
    std::string filter_;
    struct mosquitto* mosq_ = nullptr;
    std::atomic<bool> subscribed_{false};
    mutable std::mutex mu_;
    std::vector<Message> messages_;
};

}  // namespace labtest
