/*
 * Reads the executable's path from the Linux /proc/self/exe link; readlink adds no terminator, so
 * its returned length sizes the string.
 */
#include <unistd.h>

#include "base/executable_path.h"

namespace sondaline {

std::string executablePath() {
  char buffer[1024] = {};
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
}

}  // namespace sondaline
