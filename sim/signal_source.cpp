/*
 * Computes a source's value at a given time, picks the source for a channel and parses the text
 * form of a source. The value depends on the source's fields, the time passed in and, with noise,
 * the generator's state.
 */
#include "signal_source.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <vector>

namespace q417sim {

double SignalSource::millivoltsAt(double tS, std::mt19937_64& rng) const {
    double mv = 0;
    switch (kind) {
        case Kind::Constant:
            mv = millivolts;
            break;
        case Kind::Sine:
            mv = offsetMv + amplitudeMv * std::sin(2 * std::numbers::pi * frequencyHz * tS);
            break;
        case Kind::Ramp: {
            const double period = rampPeriodS > 0 ? rampPeriodS : 1.0;
            // Dropping the whole periods leaves the share of the current one: from 0 to 5000 mV
            // over 10 s, 12.5 s gives 0.25 and so 1250 mV.
            const double frac = tS / period - std::floor(tS / period);
            mv = rampFromMv + (rampToMv - rampFromMv) * frac;
            break;
        }
    }
    // The distribution needs a positive deviation; a noiseless source draws nothing and leaves
    // rng's sequence as it was.
    if (noiseMv > 0) mv += std::normal_distribution<double>(0.0, noiseMv)(rng);
    return mv;
}

SignalSource sourceOfChannel(const std::map<int, SignalSource>& signals, int channel) {
    auto it = signals.find(channel);
    if (it != signals.end()) return it->second;
    return SignalSource::constant(channel == 6 ? 5000.0 : 0.0);
}

namespace {

bool parseReal(const std::string& s, double* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    // strtod never resets errno, so an older error would otherwise look like a range error here.
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    if (errno != 0 || *end != '\0') return false;
    *out = v;
    return true;
}

}  // namespace

bool parseSignalSource(const std::string& text, SignalSource* out) {
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
        const size_t colon = text.find(':', start);
        // Even an empty text yields one part, so parts[0] below is valid.
        parts.push_back(text.substr(start, colon - start));
        if (colon == std::string::npos) break;
        start = colon + 1;
    }
    std::vector<double> v;
    for (size_t i = 1; i < parts.size(); ++i) {
        double x;
        if (!parseReal(parts[i], &x)) return false;
        v.push_back(x);
    }
    // The factories start from a default source, so a successful parse also sets noiseMv to 0.
    if (parts[0] == "const" && v.size() == 1)
        *out = SignalSource::constant(v[0]);
    else if (parts[0] == "sine" && v.size() == 3)
        *out = SignalSource::sine(v[0], v[1], v[2]);
    else if (parts[0] == "ramp" && v.size() == 3)
        *out = SignalSource::ramp(v[0], v[1], v[2]);
    else
        return false;
    return true;
}

}  // namespace q417sim
