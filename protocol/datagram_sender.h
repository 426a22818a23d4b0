#pragma once

#include <cstdint>
#include <span>

#include "protocol/endpoint.h"

namespace sondaline {

// Where a transport hands its datagrams; lets connections run without sockets.
class DatagramSender {
 public:
  virtual ~DatagramSender() = default;
  // True only if the whole datagram was accepted for sending.
  virtual bool sendTo(const Endpoint& to, std::span<const uint8_t> bytes) = 0;
};

}  // namespace sondaline
