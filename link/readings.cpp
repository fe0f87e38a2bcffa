#include "link_internal.h"
