/*
 * Derives the executable's directory by cutting its path after the last slash or backslash.
 */
#include "base/executable_path.h"

namespace sondaline {

std::string executableDir() {
  const std::string path = executablePath();
  const size_t last = path.find_last_of("/\\");
  return last == std::string::npos ? "./" : path.substr(0, last + 1);
}

}  // namespace sondaline
