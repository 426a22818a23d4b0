#pragma once

namespace sondaline {

// Initialises libsodium once per process (safe against concurrent first calls) and
// returns whether it is usable; later calls return the remembered answer.
[[nodiscard]] bool sodiumReady();

}  // namespace sondaline
