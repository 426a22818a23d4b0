#include "crypto/sodium_init.h"

#include <sodium.h>

#include <mutex>

namespace sondaline {

bool sodiumReady() {
  static std::once_flag once;
  static bool ready = false;
  // sodium_init returns 1 when already initialised, which is success too.
  std::call_once(once, [] { ready = sodium_init() >= 0; });
  return ready;
}

}  // namespace sondaline
