// Registration of the caller's record, the range checks on its fields, and
// the library's one state object.
#include <new>
#include <type_traits>

#include "link_internal.h"

namespace q417 {

LinkState state;

// Trivially destructible, so the state outlives every other static object
// of the library and the unload hook may still use it.
static_assert(std::is_trivially_destructible_v<LinkState>);

void reset_link_state() {
    for (PortHandle& port : state.portHandles) port_close(port);
    log_shutdown();
    // Rebuilt in place: the object is large, and a copy would sit on the
    // caller's stack.
    new (&state) LinkState;
}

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
bool calibration_fields_ok(const DeviceParams& r) {
    return wordcnt_ok(r) && avgcount_ok(r);
}

}  // namespace q417

using namespace q417;

extern "C" Q417_API int16_t Q417_CALL SetPtrs(DeviceParams* record, int32_t reserved,
                                              char* adviceBuffer) {
    if (record == nullptr) return 0;
    state.rec = record;
    state.reserved = reserved;
    state.adviceBuffer = adviceBuffer;
    return 1;
}
