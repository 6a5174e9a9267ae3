// libsodium must be started once before any of its functions is used; a
// start that failed leaves its hashes and signature checks unusable, so
// every caller asks first and fails closed.
#pragma once

#include <string_view>

namespace vocarin::crypto {

inline constexpr std::string_view kSodiumNotStarted = "libsodium could not start";

// Starts libsodium on the first call (later calls answer the same);
// true when it is usable.
bool sodium_started();

}  // namespace vocarin::crypto
