#include "crypto/random.h"

#include <sodium.h>

#include "crypto/sodium_init.h"

namespace sondaline {

Bytes randomBytes(size_t count) {
  (void)sodiumReady();  // randombytes_buf also works before initialisation
  Bytes bytes(count);
  if (count > 0) randombytes_buf(bytes.data(), count);
  return bytes;
}

}  // namespace sondaline
