/*
 * Sends one newline-terminated line, then reads from the connection until the ReplyReader yields a
 * whole reply, reports a malformed stream, or a read fails.
 */
#include "control/control_client.h"

namespace sondaline {

bool ControlClient::exchange(std::string_view line, ReceivedReply& reply, std::string& error) {
  if (!impl_) {
    error = "not connected";
    return false;
  }
  if (line.find('\n') != std::string_view::npos) {
    error = "a console line cannot hold a line break";
    return false;
  }
  std::string out(line);
  out += '\n';
  sendBytes(out);
  for (;;) {
    // Checks the buffer before reading, since bytes left over from an earlier read may already
    // hold the reply.
    switch (replies_.next(reply)) {
      case ReplyReader::Status::Reply:
        return true;
      case ReplyReader::Status::Malformed:
        error = "the console sent something that is not a reply";
        return false;
      case ReplyReader::Status::Incomplete:
        break;
    }
    std::string bytes;
    if (!receiveBytes(bytes, error)) return false;
    replies_.feed(bytes);
  }
}

}  // namespace sondaline
