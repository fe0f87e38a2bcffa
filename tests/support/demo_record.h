// The demonstration program's built-in record, with a one-reading average so
// that a sign-on's calibration stays short: the record the test fixtures
// sign on with on every target.
#pragma once

#include "q417link.h"

namespace q417support {

inline DeviceParams demo_record() {
    DeviceParams r{};
    r.comPort = 0;
    r.scanInterval = 1.0;
    r.numChannels = 1;
    r.scanChan = 7;
    r.lastDigInp = 255;
    r.version = 417;
    r.pollChan = 7;
    r.subSample = 160;
    r.digOut = 256;
    r.wordCnt = 3;
    r.spareA = 1;
    r.gain = 1.0;
    r.convRate = 120.0f;
    r.convCycles = 2;
    r.modeRegLo = 2;
    r.modeRegMid = 128;
    r.modeRegHi = 0;
    r.baudCode = 0;
    r.rateReload = 96;
    r.avgCount = 1;
    r.pollMode = 1;
    r.inQueueSize = 32767;
    r.adModeMid = 128;
    r.spareC = 1.0f;
    return r;
}

}  // namespace q417support
