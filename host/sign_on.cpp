#include "sign_on.h"

#include <cstring>

#include "platform.h"

namespace q417host {

namespace {

// A sign-on that failed at the instrument rather than at the system: the
// step is the first word of the library's failure text.
std::string instrument_hint(const std::string& step) {
    if (step == "sync" || step == "speed" || step == "mode") {
        return "no proper answer from the instrument: check the cable and the instrument's "
               "power, and that --baud matches the line rate it is set to.";
    }
    if (step == "calibration") {
        return "the instrument answers, but its calibration on the zero and reference inputs "
               "failed.";
    }
    return "";
}

}  // namespace

DeviceParams sign_on_record(const LinkSettings& settings) {
    DeviceParams rec{};
    rec.comPort = static_cast<int16_t>(settings.portIndex);
    rec.scanInterval = settings.interval;
    rec.scanChan = 0;
    rec.pollChan = 0;
    rec.subSample = kSubSample;
    rec.wordCnt = static_cast<int16_t>(settings.wordCnt);
    rec.gain = 1.0;
    rec.convCycles = kConvCycles;
    rec.modeRegLo = 2;
    rec.modeRegMid = 128;
    rec.adModeMid = 128;
    rec.baudCode = static_cast<int16_t>(settings.baudCode);
    rec.avgCount = static_cast<int32_t>(settings.avgCount);
    rec.pollMode = 1;
    rec.inQueueSize = static_cast<int32_t>(settings.queueSize);
    return rec;
}

int16_t sign_on(DeviceParams* record, const std::string& path, const std::string& device,
                int debugLevel, SignOnFailure* failure) {
    // A path is bound to the port index; without one any binding of an
    // earlier sign-on goes, and the library looks the COM<n> name up.
    SetPortDevice(record->comPort, path.empty() ? nullptr : path.c_str());
    SetPtrs(record, 0, nullptr);
    const int16_t status = SignOn(0, static_cast<uint8_t>(debugLevel));
    if (status == 0) {
        ClearVoltageArray();
        return 0;
    }
    char text[1024] = "";
    *failure = SignOnFailure{};
    failure->status = status;
    failure->syncTries = record->syncTries;
    failure->code = GetLastFailure(text, sizeof text);
    failure->text = text;
    failure->hint = sign_on_hint(failure->code, text, device);
    CloseDevice();
    return status;
}

std::string sign_on_hint(int32_t code, const char* failureText, const std::string& device) {
    std::string hint = platform::system_error_hint(code, device);
    if (hint.empty() && failureText != nullptr) {
        hint = instrument_hint(std::string(failureText, std::strcspn(failureText, " ")));
    }
    return hint;
}

}  // namespace q417host
