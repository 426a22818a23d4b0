#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace sondaline {

// One UDP socket on 0.0.0.0 that sends each datagram from a loopback source address of
// the caller's choice (127.x.y.z), so a flood from thousands of addresses needs one
// descriptor and one receive buffer: the answers to every address come back to it.
// Loopback targets only.
class ManySourceSender {
 public:
  ManySourceSender() = default;
  ~ManySourceSender();
  ManySourceSender(const ManySourceSender&) = delete;
  ManySourceSender& operator=(const ManySourceSender&) = delete;

  // False with `error` set when the socket cannot be made.
  [[nodiscard]] bool open(std::string& error);
  // Sends `datagram` from 127.`second`.`third`.`fourth` to 127.0.0.1:`port`.
  bool send(uint8_t second, uint8_t third, uint8_t fourth, uint16_t port,
            std::span<const uint8_t> datagram);
  // Reads and drops what is waiting; returns how many datagrams that was.
  uint64_t drain();

 private:
  int fd_ = -1;
};

}  // namespace sondaline
