// A stand-in for an incomplete or older library: it exports only the
// registration, so the program finds the file but not the other functions.
#include <cstdint>

extern "C" __attribute__((visibility("default"))) int16_t SetPtrs(void* record, int32_t, char*) {
    return record ? 1 : 0;
}
