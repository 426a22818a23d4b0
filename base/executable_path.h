#pragma once

#include <string>

namespace sondaline {

// Full path of the running executable, or "" when the system cannot tell.
[[nodiscard]] std::string executablePath();
// Directory of the running executable including its final separator; "./" when unknown.
[[nodiscard]] std::string executableDir();

}  // namespace sondaline
