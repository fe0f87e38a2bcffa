// What to tell a user whose sign-on failed, for every front end that signs on
// (q417cli, q417scope): the same words for the same failure.
#pragma once

#include <cstdint>
#include <string>

namespace q417cli {

// A hint for the usual causes of a failed sign-on, from GetLastFailure's
// code and text: the system's error first (no such device, not permitted, in
// use), then what the instrument did not do; "" when there is none.
std::string sign_on_hint(int32_t code, const char* failureText, const std::string& device);

}  // namespace q417cli
