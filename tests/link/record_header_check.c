/* The public header must compile as C and give C the same layout. */
#include <stddef.h>

#include "q417link.h"

_Static_assert(offsetof(DeviceParams, scanInterval) == 4, "scanInterval");
_Static_assert(offsetof(DeviceParams, gain) == 52, "gain");
_Static_assert(offsetof(DeviceParams, rangeBits) == 120, "rangeBits");
_Static_assert(offsetof(DeviceParams, millivolts) == 140, "millivolts");

size_t q417_c_record_size(void) {
    return sizeof(DeviceParams);
}
