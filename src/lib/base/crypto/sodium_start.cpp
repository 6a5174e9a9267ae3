#include "lib/base/crypto/sodium_start.hpp"

#include <sodium.h>

namespace vocarin::crypto {

bool sodium_started() {
  // sodium_init answers 0 on the first start and 1 once started; only a
  // negative answer is a failure. The static makes the start once and
  // thread-safe.
  static const bool started = sodium_init() >= 0;
  return started;
}

}  // namespace vocarin::crypto
