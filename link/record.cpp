#include "link_internal.h"

namespace q417 {

DeviceParams* g_rec = nullptr;
char* g_adviceBuffer = nullptr;
int32_t g_reserved = 0;

bool comport_ok(const DeviceParams& r) {
    return r.comPort >= 0 && r.comPort < kPortCount;
}
bool baudcode_ok(const DeviceParams& r) {
    return r.baudCode >= 0 && r.baudCode <= 5;
}
bool wordcnt_ok(const DeviceParams& r) {
    return r.wordCnt == 2 || r.wordCnt == 3;
}
bool avgcount_ok(const DeviceParams& r) {
    return r.avgCount >= 1 && r.avgCount <= kAverageCapacity;
}
bool pollmode_ok(const DeviceParams& r) {
    return r.pollMode == 0 || r.pollMode == 1;
}

}  // namespace q417

using namespace q417;

extern "C" Q417_API int16_t SetPtrs(DeviceParams* record, int32_t reserved, char* adviceBuffer) {
    if (record == nullptr) return 0;
    g_rec = record;
    g_reserved = reserved;
    g_adviceBuffer = adviceBuffer;
    return 1;
}
