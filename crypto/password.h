#pragma once

#include <string>
#include <string_view>

namespace sondaline {

// Argon2id hash text ("$argon2id$v=19$..."), with a new salt each call; "" on failure
// (for example when its 64 MiB cannot be obtained). Takes tens of milliseconds.
[[nodiscard]] std::string hashPassword(std::string_view password);

// An empty stored hash means "no password": only the empty candidate matches.
// A stored text that is not a valid hash never matches.
[[nodiscard]] bool verifyPassword(std::string_view storedHash, std::string_view candidate);

}  // namespace sondaline
