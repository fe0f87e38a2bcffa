// Signing on to the instrument as every host program does it (q417cli,
// q417scope): the record with the link settings they share, the sign-on
// through the library's C interface, and what to tell a user whose sign-on
// failed: the same words for the same failure.
#pragma once

#include <cstdint>
#include <string>

#include "q417link.h"
#include "scan_timing.h"

namespace q417host {

// What a host program chooses of the link; the rest of the record is the
// same for every sign-on.
struct LinkSettings {
    int portIndex = 0;  // COM<portIndex + 1>, the record's comPort
    int baudCode = 0;
    double interval = 1.0;   // requested scan interval, seconds
    int wordCnt = kWordCnt;  // data bytes per reading
    int avgCount = 1;        // readings in the running average
    long queueSize = 32767;  // the receive queue asked for, bytes
};

// The record a host program signs on with: polled mode, channel 0 for
// polling and scanning, the shared conversion settings.
DeviceParams sign_on_record(const LinkSettings& settings);

// Why a sign-on failed: the library's status and its account of it, and a
// hint for the usual causes.
struct SignOnFailure {
    int16_t status = 0;
    int syncTries = 0;  // the record's failed sync tries
    int32_t code = 0;   // GetLastFailure's system error code
    std::string text;   // GetLastFailure's text, "" when it has none
    std::string hint;   // "" when there is none
};

// Binds the record's port to path (empty: the library looks COM<n> up
// itself), registers *record and signs on at debugLevel: 0 with the running
// average restarted, or the status with *failure filled and the device
// closed again. device is where the port leads, for the hint.
int16_t sign_on(DeviceParams* record, const std::string& path, const std::string& device,
                int debugLevel, SignOnFailure* failure);

// A hint for the usual causes of a failed sign-on, from GetLastFailure's
// code and text: the system's error first (no such device, not permitted, in
// use), then what the instrument did not do; "" when there is none.
std::string sign_on_hint(int32_t code, const char* failureText, const std::string& device);

}  // namespace q417host
