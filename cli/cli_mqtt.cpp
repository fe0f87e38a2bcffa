#include "cli_mqtt.h"

#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace q417cli {

bool mqtt_supported() {
    return true;
}

namespace {

// libmosquitto's global set-up, once per process.
void library_init() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

std::string connack_text(int rc, const MqttCredentials& c) {
    if (rc == 4 || rc == 5) {
        if (c.username.empty())
            return "the broker refused the connection: not authorised (does it want a user name "
                   "and password? --mqtt-auth FILE)";
        return "the broker refused the user name '" + c.username + "' and its password from " +
               c.source + " (not authorised)";
    }
    switch (rc) {
        case 1:
            return "the broker refused the protocol version";
        case 2:
            return "the broker refused the client id";
        case 3:
            return "the broker is unavailable";
        case 4:
            return "the broker refused the user name or password";
        case 5:
            return "the broker refused the connection: not authorised";
        default:
            return mosquitto_connack_string(rc);
    }
}

}  // namespace

struct MqttPublisher::Impl {
    MqttConfig cfg;
    struct mosquitto* mosq = nullptr;
    std::string recordsTopic, metaTopic, statusTopic;
    bool threadStarted = false;
    std::thread network;
    std::atomic<bool> stopNetwork{false};
    std::atomic<bool> disconnecting{false};

    // The network thread: libmosquitto's own (loop_forever) gives up for
    // good on a TLS or protocol error, as when a TLS broker goes down in
    // the middle of a record; this one reconnects after any failure, once a
    // second, until the run ends.
    void network_loop() {
        while (!stopNetwork) {
            int rc = mosquitto_loop(mosq, 100, 1);
            if (rc == MOSQ_ERR_SUCCESS || stopNetwork) continue;
            {
                std::lock_guard<std::mutex> lock(mu);
                connected = false;
            }
            if (disconnecting) return;  // the end of the run: no reconnection
            for (;;) {
                for (int k = 0; k < 20 && !stopNetwork; ++k)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                if (stopNetwork) return;
                rc = mosquitto_reconnect(mosq);
                if (rc == MOSQ_ERR_SUCCESS) break;
            }
        }
    }

    void stop_network() {
        if (!threadStarted) return;
        disconnecting = true;
        mosquitto_disconnect(mosq);
        // The DISCONNECT goes out; then the thread ends.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (std::chrono::steady_clock::now() < until) {
            {
                std::lock_guard<std::mutex> lock(mu);
                if (!connected) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        stopNetwork = true;
        network.join();
        threadStarted = false;
    }

    // Set by the network thread's callbacks.
    std::mutex mu;
    // Message id -> records it holds (0: meta, status). Ids wrap at 65535,
    // fewer than a long outage can hold, so one id may stand for several.
    std::multimap<int, long> pending;
    std::multiset<int> confirmedEarly;  // confirmed before publish() had noted its id
    long heldRecords = 0;
    bool connected = false;
    bool everConnected = false;
    int connackCode = -1;
    std::string fatal;
    std::string lastError;  // the library's last error line, e.g. OpenSSL's
    std::atomic<bool> finishing{false};

    // Used by the scan thread only.
    std::vector<std::string> batch;
    std::chrono::steady_clock::time_point batchStart{};
    long dropped = 0;
    bool droppingReported = false;

    std::atomic<bool> reconnected{false};
    std::string status = "online";  // scan thread only

    // Scan thread only: hands one message to libmosquitto, once. At QoS 1
    // libmosquitto keeps it in its own queue until the broker confirms it:
    // it goes out at once when connected, else (mosquitto_publish then says
    // MOSQ_ERR_NO_CONN, the message queued all the same) once the
    // connection is back, in order, and a message the broker had not
    // confirmed when the connection went is sent again. Handing it over a
    // second time would publish a second copy.
    void hand_over(const std::string& topic, const std::string& payload, bool retain,
                   long records) {
        int mid = 0;
        const int rc = mosquitto_publish(
            mosq, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
        if (rc == MOSQ_ERR_SUCCESS || rc == MOSQ_ERR_NO_CONN) {
            std::lock_guard<std::mutex> lock(mu);
            const auto early = confirmedEarly.find(mid);
            if (early != confirmedEarly.end()) {
                confirmedEarly.erase(early);
            } else {
                pending.emplace(mid, records);
                heldRecords += records;
            }
            return;
        }
        // Not a message the library can send (out of memory, too large):
        // counted as dropped.
        dropped += records;
        std::lock_guard<std::mutex> lock(mu);
        lastError = mosquitto_strerror(rc);
    }

    // Scan thread only: after a (re)connection, the status first (the last
    // will may have said offline meanwhile).
    void announce_reconnection() {
        if (reconnected.exchange(false) && !finishing) hand_over(statusTopic, status, true, 0);
    }

    void publish(const std::string& topic, const std::string& payload, bool retain, long records) {
        announce_reconnection();
        hand_over(topic, payload, retain, records);
    }

    void on_connect(int rc) {
        std::lock_guard<std::mutex> lock(mu);
        connackCode = rc;
        if (rc != 0) {
            if (everConnected) fatal = connack_text(rc, cfg.credentials);
            return;
        }
        connected = true;
        everConnected = true;
        reconnected = true;
    }

    void on_publish(int mid) {
        std::lock_guard<std::mutex> lock(mu);
        const auto it = pending.lower_bound(mid);  // the oldest message of that id
        if (it == pending.end() || it->first != mid) {
            confirmedEarly.insert(mid);
            return;
        }
        heldRecords -= it->second;
        pending.erase(it);
    }

    void flush_batch() {
        if (batch.empty()) return;
        const long n = static_cast<long>(batch.size());
        publish(recordsTopic, json_array(batch.data(), batch.size()), false, n);
        batch.clear();
    }
};

MqttPublisher::MqttPublisher(const MqttConfig& config) : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.cfg = config;
    m.recordsTopic = config.url.prefix + "/records";
    m.metaTopic = config.url.prefix + "/meta";
    m.statusTopic = config.url.prefix + "/status";
}

MqttPublisher::~MqttPublisher() {
    Impl& m = *impl_;
    if (m.mosq != nullptr) {
        m.stop_network();
        mosquitto_destroy(m.mosq);
    }
}

std::string MqttPublisher::broker() const {
    return broker_name(impl_->cfg.url);
}

std::string MqttPublisher::connect(int timeoutMs, const std::function<bool()>& cancelled) {
    Impl& m = *impl_;
    library_init();
    const std::string who = "broker " + broker();
    // A persistent session: the broker keeps what it has not delivered to
    // a subscriber, and the client resends what the broker did not confirm.
    m.mosq = mosquitto_new(m.cfg.clientId.c_str(), false, &m);
    if (m.mosq == nullptr) return who + ": cannot create the MQTT client: " + std::strerror(errno);
    mosquitto_int_option(m.mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(m.mosq, MOSQ_OPT_SEND_MAXIMUM, 100);
    mosquitto_int_option(m.mosq, MOSQ_OPT_TCP_NODELAY, 1);
    // Published from the scan thread, sent and received on the network thread.
    mosquitto_threaded_set(m.mosq, true);
    mosquitto_connect_callback_set(m.mosq, [](struct mosquitto*, void* obj, int rc) {
        static_cast<Impl*>(obj)->on_connect(rc);
    });
    mosquitto_disconnect_callback_set(m.mosq, [](struct mosquitto*, void* obj, int) {
        Impl* self = static_cast<Impl*>(obj);
        std::lock_guard<std::mutex> lock(self->mu);
        self->connected = false;
    });
    mosquitto_publish_callback_set(m.mosq, [](struct mosquitto*, void* obj, int mid) {
        static_cast<Impl*>(obj)->on_publish(mid);
    });
    mosquitto_log_callback_set(m.mosq, [](struct mosquitto*, void* obj, int level, const char* s) {
        if ((level & (MOSQ_LOG_ERR | MOSQ_LOG_WARNING)) == 0 || s == nullptr) return;
        Impl* self = static_cast<Impl*>(obj);
        std::lock_guard<std::mutex> lock(self->mu);
        self->lastError = s;
    });
    const MqttCredentials& c = m.cfg.credentials;
    if (!c.username.empty()) {
        mosquitto_username_pw_set(m.mosq, c.username.c_str(),
                                  c.password.empty() ? nullptr : c.password.c_str());
    }
    if (m.cfg.url.tls) {
        // Without --mqtt-cafile: the system's certificate authorities.
        const auto opt = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
        const char* caPath = m.cfg.caFile.empty() ? "/etc/ssl/certs" : nullptr;
        const int rc = mosquitto_tls_set(m.mosq, opt(m.cfg.caFile), caPath, opt(m.cfg.certFile),
                                         opt(m.cfg.keyFile), nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            return who + ": the TLS files are not usable: " + mosquitto_strerror(rc);
    }
    int rc = mosquitto_will_set(m.mosq, m.statusTopic.c_str(), 7, "offline", 1, true);
    if (rc != MOSQ_ERR_SUCCESS)
        return who + ": cannot set the last will: " + mosquitto_strerror(rc);

    rc = mosquitto_connect(m.mosq, m.cfg.url.host.c_str(), m.cfg.url.port, 30);
    // A stop signal can also land while the connect call itself waits, which
    // then fails with EINTR: it is the same stop.
    if (rc != MOSQ_ERR_SUCCESS && cancelled()) {
        return who + ": the connection was cut short by a stop request";
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        // The TLS handshake may fail here or in the loop below: the same
        // message either way.
        const std::string why = rc == MOSQ_ERR_TLS ? std::string("TLS failed")
                                : rc == MOSQ_ERR_ERRNO
                                    ? "cannot connect: " + std::string(std::strerror(errno))
                                    : "cannot connect: " + std::string(mosquitto_strerror(rc));
        std::lock_guard<std::mutex> lock(m.mu);
        return who + ": " + why + (m.lastError.empty() ? "" : " (" + m.lastError + ")");
    }
    // The handshake (TLS, then the MQTT CONNECT and its answer) on this
    // thread, so that a refusal is seen here and not retried for ever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m.mu);
            if (m.connected) break;
            if (m.connackCode > 0)
                return who + ": " + connack_text(m.connackCode, m.cfg.credentials);
        }
        if (cancelled()) return who + ": the connection was cut short by a stop request";
        if (std::chrono::steady_clock::now() >= deadline) {
            std::lock_guard<std::mutex> lock(m.mu);
            return who + ": no answer to the connection within " +
                   std::to_string(timeoutMs / 1000) + " s" +
                   (m.lastError.empty() ? "" : " (" + m.lastError + ")");
        }
        rc = mosquitto_loop(m.mosq, 50, 1);
        if (rc != MOSQ_ERR_SUCCESS) {
            std::lock_guard<std::mutex> lock(m.mu);
            if (m.connackCode > 0)
                return who + ": " + connack_text(m.connackCode, m.cfg.credentials);
            std::string why = rc == MOSQ_ERR_ERRNO ? std::strerror(errno) : mosquitto_strerror(rc);
            if (rc == MOSQ_ERR_TLS || rc == MOSQ_ERR_TLS_HANDSHAKE) {
                why = "TLS failed";
            } else if (rc == MOSQ_ERR_CONN_LOST && !m.cfg.url.tls) {
                why += " (a TLS port? then use mqtts://)";
            }
            return who + ": " + why + (m.lastError.empty() ? "" : " (" + m.lastError + ")");
        }
    }
    m.network = std::thread([&m] { m.network_loop(); });
    m.threadStarted = true;
    return "";
}

void MqttPublisher::publish_meta(const std::string& json) {
    impl_->publish(impl_->metaTopic, json, true, 0);
}

void MqttPublisher::record(const std::string& json) {
    Impl& m = *impl_;
    long held = 0;
    {
        std::lock_guard<std::mutex> lock(m.mu);
        held = m.heldRecords;
    }
    held += static_cast<long>(m.batch.size());
    if (held >= m.cfg.queueLimit) {
        ++m.dropped;
        if (!m.droppingReported) {
            m.droppingReported = true;
            std::fprintf(stderr,
                         "q417cli: broker %s: %ld records wait for it, the most --mqtt-queue "
                         "allows; records are dropped from the broker's stream until it takes "
                         "them (the file keeps every one)\n",
                         broker().c_str(), m.cfg.queueLimit);
        }
        return;
    }
    if (m.droppingReported && m.dropped > 0) {
        // Room again: say once how many went.
        std::fprintf(stderr, "q417cli: broker %s: %ld records dropped so far; publishing again\n",
                     broker().c_str(), m.dropped);
        m.droppingReported = false;
    }
    if (m.cfg.batchSeconds <= 0) {
        m.publish(m.recordsTopic, json, false, 1);
        return;
    }
    if (m.batch.empty()) m.batchStart = std::chrono::steady_clock::now();
    m.batch.push_back(json);
    tick();
}

void MqttPublisher::tick() {
    Impl& m = *impl_;
    m.announce_reconnection();
    if (m.batch.empty()) return;
    const double age =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - m.batchStart).count();
    if (age >= m.cfg.batchSeconds) m.flush_batch();
}

void MqttPublisher::set_status(const std::string& status) {
    Impl& m = *impl_;
    m.announce_reconnection();
    m.status = status;
    m.hand_over(m.statusTopic, status, true, 0);
}

std::string MqttPublisher::fatal() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->fatal;
}

long MqttPublisher::dropped() const {
    return impl_->dropped;
}

long MqttPublisher::held() const {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->heldRecords + static_cast<long>(impl_->batch.size());
}

long MqttPublisher::finish(const std::string& status, int timeoutMs) {
    Impl& m = *impl_;
    if (m.mosq == nullptr || !m.threadStarted) return 0;
    m.finishing = true;
    m.flush_batch();
    m.publish(m.statusTopic, status, true, 0);
    // The wait ends timeoutMs after the broker last confirmed anything, so a
    // long backlog that is still going out is not cut short.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    long held = -1;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(m.mu);
            const long now = m.heldRecords;
            if (held >= 0 && now < held)
                deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
            held = now;
            if (m.pending.empty() || !m.fatal.empty()) break;
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m.stop_network();
    return held;
}

}  // namespace q417cli
