// The MQTT publisher of a build without libmosquitto (the Windows build, or
// a system without it): q417cli refuses --mqtt before it touches the port,
// so nothing here is ever asked to connect.
#include "cli_mqtt.h"

namespace q417cli {

bool mqtt_supported() {
    return false;
}

struct MqttPublisher::Impl {
    MqttConfig cfg;
};

MqttPublisher::MqttPublisher(const MqttConfig& config) : impl_(std::make_unique<Impl>()) {
    impl_->cfg = config;
}
MqttPublisher::~MqttPublisher() = default;
std::string MqttPublisher::connect(int, const std::function<bool()>&) {
    return "this q417cli was built without MQTT support (libmosquitto)";
}
void MqttPublisher::publish_meta(const std::string&) {}
void MqttPublisher::record(const std::string&) {}
void MqttPublisher::tick() {}
void MqttPublisher::set_status(const std::string&) {}
std::string MqttPublisher::fatal() const {
    return "";
}
long MqttPublisher::dropped() const {
    return 0;
}
long MqttPublisher::held() const {
    return 0;
}
long MqttPublisher::finish(const std::string&, int) {
    return 0;
}
std::string MqttPublisher::broker() const {
    return broker_name(impl_->cfg.url);
}

}  // namespace q417cli
