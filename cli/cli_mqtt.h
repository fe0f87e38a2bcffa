// The scan published to an MQTT broker through libmosquitto: each record at
// QoS 1 to PREFIX/records (or a JSON array of them once per batch period),
// the run's metadata retained to PREFIX/meta and its status retained to
// PREFIX/status, with the broker's last will "offline" there. The session
// is persistent (clean session off, a fixed client id) and the client
// reconnects by itself, so records made while the broker is away are held
// and delivered in order once it is back; the publisher counts what it
// holds, and drops (and counts) records beyond the bound. Built only where
// libmosquitto is (cli_mqtt.cpp); elsewhere cli_mqtt_none.cpp says so.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "cli_mqtt_config.h"

namespace q417cli {

// False in a build without libmosquitto (Windows, or none found).
bool mqtt_supported();

struct MqttConfig {
    MqttUrl url;
    MqttCredentials credentials;
    std::string caFile, certFile, keyFile;  // TLS; caFile empty: the system's CAs
    std::string clientId;
    long queueLimit = 216000;  // records held (not yet taken by the broker) at most
    double batchSeconds = 0;   // 0: one message per record
};

class MqttPublisher {
  public:
    explicit MqttPublisher(const MqttConfig& config);
    ~MqttPublisher();
    MqttPublisher(const MqttPublisher&) = delete;
    MqttPublisher& operator=(const MqttPublisher&) = delete;

    // Connects and waits for the broker's answer, at most timeoutMs; then
    // the network runs on a thread of its own. "" or a message that names
    // the broker and what went wrong (refused, not authorised, TLS).
    // cancelled() true (a stop request) ends the wait at once.
    std::string connect(int timeoutMs, const std::function<bool()>& cancelled);

    // The run's metadata, a JSON object, retained.
    void publish_meta(const std::string& json);
    // One record's JSON object (no newline); sent now or with its batch.
    void record(const std::string& json);
    // Sends the batch when its period is over; call between records.
    void tick();
    // A new status, retained ("online", "waiting: REASON"); also the one
    // told again after the broker was away.
    void set_status(const std::string& status);

    // Non-empty when the broker refused the logger after a reconnect (a
    // changed password): the scan cannot go on publishing.
    std::string fatal() const;
    long dropped() const;  // records dropped at the bound
    long held() const;     // records published that the broker has not confirmed

    // Sends what is batched and the final status ("stopped", "failed: ..."),
    // waits at most timeoutMs for the broker to confirm everything, and
    // disconnects. The number of records never confirmed comes back.
    long finish(const std::string& status, int timeoutMs);

    std::string broker() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace q417cli
