// Every field of the record by name, offset and size, so that a test can
// say which fields an operation changed.
#pragma once

#include <cstddef>

#include "q417link.h"

namespace q417test {

// One row of the table below. offset and size are in bytes within DeviceParams, so two copies of
// the record can be compared field by field without knowing the type of each.
struct RecordField {
    const char* name;
    size_t offset;
    size_t size;
};

// The same token gives the text, the offset and the size, so the three parts of a row cannot
// disagree, and a name that is not in DeviceParams fails to compile.
#define Q417_FIELD(f)                                          \
    RecordField {                                              \
#f, offsetof(DeviceParams, f), sizeof(DeviceParams::f) \
    }
inline constexpr RecordField kRecordFields[] = {
    Q417_FIELD(comPort),     Q417_FIELD(scanInterval), Q417_FIELD(numChannels),
    Q417_FIELD(tScan),       Q417_FIELD(scanChan),     Q417_FIELD(lastDigInp),
    Q417_FIELD(version),     Q417_FIELD(pollChan),     Q417_FIELD(subSample),
    Q417_FIELD(lastCount),   Q417_FIELD(digOut),       Q417_FIELD(wordCnt),
    Q417_FIELD(scanStatus),  Q417_FIELD(spareA),       Q417_FIELD(spareB),
    Q417_FIELD(divideBy),    Q417_FIELD(gain),         Q417_FIELD(convRate),
    Q417_FIELD(convCycles),  Q417_FIELD(modeRegLo),    Q417_FIELD(modeRegMid),
    Q417_FIELD(modeRegHi),   Q417_FIELD(baudCode),     Q417_FIELD(dac1volts),
    Q417_FIELD(dac2volts),   Q417_FIELD(dacEnable),    Q417_FIELD(rateReload),
    Q417_FIELD(echoCount),   Q417_FIELD(offsetCount),  Q417_FIELD(avgCount),
    Q417_FIELD(pollMode),    Q417_FIELD(inQueueSize),  Q417_FIELD(adModeMid),
    Q417_FIELD(spareC),      Q417_FIELD(rangeBits),    Q417_FIELD(intervalLo),
    Q417_FIELD(intervalMid), Q417_FIELD(intervalHi),   Q417_FIELD(syncTries),
    Q417_FIELD(ChanChgFlg),  Q417_FIELD(millivolts),
};
#undef Q417_FIELD
// The count is of rows in this table. A field added to DeviceParams needs a row here, and the
// number in the assertion raised with it.
inline constexpr size_t kRecordFieldCount = sizeof kRecordFields / sizeof kRecordFields[0];
static_assert(kRecordFieldCount == 41, "every field of the record");

}  // namespace q417test
