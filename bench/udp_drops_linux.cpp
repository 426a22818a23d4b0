#include "bench/udp_drops.h"

#include <fstream>
#include <string>
#include <vector>

#include "base/text.h"

namespace sondaline {
namespace {

// The port of "ADDRESS:PORT" with the port in hexadecimal; 0 when it does not parse.
uint32_t hexPort(const std::string& local) {
  const size_t colon = local.rfind(':');
  if (colon == std::string::npos || colon + 1 >= local.size()) return 0;
  uint32_t value = 0;
  for (size_t i = colon + 1; i < local.size(); ++i) {
    const char c = local[i];
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                             : -1;
    if (digit < 0 || value > 0xFFFF) return 0;
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  return value;
}

// Adds the drops of the matching lines of one table; false when it cannot be read.
bool addDrops(const char* path, uint16_t port, uint64_t& total) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    const std::vector<std::string> fields = splitText(line, ' ', false);
    // sl, local address:port, remote, state, queues, timer, retransmits, uid,
    // timeout, inode, refs, pointer, drops.
    if (fields.size() < 13) continue;
    if (hexPort(fields[1]) != port) continue;
    total += parseUint64(fields.back(), 0);
  }
  return true;
}

}  // namespace

std::optional<uint64_t> udpDropsOnPort(uint16_t port) {
  uint64_t total = 0;
  const bool v4 = addDrops("/proc/net/udp", port, total);
  const bool v6 = addDrops("/proc/net/udp6", port, total);
  if (!v4 && !v6) return std::nullopt;
  return total;
}

}  // namespace sondaline
