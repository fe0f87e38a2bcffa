/*
 * Reads the monotonic clock as whole milliseconds, cutting off any fraction.
 */
#include <time.h>

#include "link_internal.h"

namespace q417 {

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace q417
