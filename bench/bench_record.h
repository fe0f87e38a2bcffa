// The record every benchmark signs on with: the instrument's usual settings
// (9600 baud, 24-bit readings, two conversion cycles), a one-reading
// average, polled mode, readings on input 0.
#pragma once

#include "q417link.h"

namespace q417bench {

inline void init_record(DeviceParams& r) {
    r = DeviceParams{};
    r.scanInterval = 1.0;
    r.pollChan = 0;
    r.scanChan = 0;
    r.subSample = 160;
    r.wordCnt = 3;
    r.gain = 1.0;
    r.convCycles = 2;
    r.modeRegLo = 2;
    r.modeRegMid = 128;
    r.adModeMid = 128;
    r.avgCount = 1;
    r.pollMode = 1;
    r.inQueueSize = 32767;
}

}  // namespace q417bench
