// What the converter's inputs read: each channel's signal source (constant,
// sine or ramp, with Gaussian noise on top) and its value in millivolts at a
// time. The protocol asks for a channel's value when a conversion completes;
// the sources know nothing of the protocol, the line or the clock.
#pragma once

#include <map>
#include <random>
#include <string>

namespace q417sim {

// One input of the converter, in millivolts at time t (seconds since start).
struct SignalSource {
    enum class Kind { Constant, Sine, Ramp };
    Kind kind = Kind::Constant;
    double millivolts = 0.0;   // Constant
    double amplitudeMv = 0.0;  // Sine: offset + amplitude * sin(2 pi f t)
    double frequencyHz = 1.0;
    double offsetMv = 0.0;
    double rampFromMv = 0.0;  // Ramp: sawtooth from..to over one period
    double rampToMv = 5000.0;
    double rampPeriodS = 10.0;
    double noiseMv = 0.0;  // standard deviation of added Gaussian noise

    static SignalSource constant(double mv) {
        SignalSource s;
        s.millivolts = mv;
        return s;
    }
    static SignalSource sine(double amplitudeMv, double frequencyHz, double offsetMv) {
        SignalSource s;
        s.kind = Kind::Sine;
        s.amplitudeMv = amplitudeMv;
        s.frequencyHz = frequencyHz;
        s.offsetMv = offsetMv;
        return s;
    }
    static SignalSource ramp(double fromMv, double toMv, double periodS) {
        SignalSource s;
        s.kind = Kind::Ramp;
        s.rampFromMv = fromMv;
        s.rampToMv = toMv;
        s.rampPeriodS = periodS;
        return s;
    }

    // The value at tS seconds since the start, noise drawn from rng.
    double millivoltsAt(double tS, std::mt19937_64& rng) const;
};

// What a channel reads with these sources: its own, or by default 0 mV, and
// 5000 mV on channel 6 (the reference).
SignalSource sourceOfChannel(const std::map<int, SignalSource>& signals, int channel);

// A source in its text form: const:MV, sine:AMPLITUDE_MV:FREQUENCY_HZ:OFFSET_MV
// or ramp:FROM_MV:TO_MV:PERIOD_S. False, leaving *out alone, for anything else.
bool parseSignalSource(const std::string& text, SignalSource* out);

}  // namespace q417sim
