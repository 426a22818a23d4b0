#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "control/control_protocol.h"

namespace sondaline {

// An operator's connection to the console channel of a running server.
class ControlClient {
 public:
  ControlClient();
  ~ControlClient();
  ControlClient(ControlClient&&) noexcept;
  ControlClient& operator=(ControlClient&&) noexcept;

  // Connects to controlAddress(dataDir). False with `error` saying why (no server runs
  // on that directory, or the caller may not reach it).
  [[nodiscard]] bool connect(const std::string& dataDir, std::string& error);
  // Sends one line and waits for its reply. False with `error` when the line holds a
  // line break, or the connection failed, ended or does not speak the protocol.
  [[nodiscard]] bool exchange(std::string_view line, ReceivedReply& reply, std::string& error);

 private:
  // This platform's half of exchange. sendBytes writes what it can: a failed write is
  // not reported, since a refusal may be waiting to be read and says more. receiveBytes
  // appends what has arrived to `bytes`; false with `error` when the connection ended
  // or failed. Both require a connection.
  void sendBytes(std::string_view bytes);
  [[nodiscard]] bool receiveBytes(std::string& bytes, std::string& error);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  ReplyReader replies_;
};

}  // namespace sondaline
