#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "protocol/command.h"
#include "server/client.h"
#include "server/error_code.h"
#include "server/server_context.h"

namespace sondaline {

// Sends "error" with "id", "msg" (errorText(code) when `text` is empty) and, when not
// empty, "return_code". Used directly where a reply carries no return code (sign-in).
void sendError(ClientTable& clients, Client& client, int32_t code, std::string_view text,
               std::string_view returnCode);

// One request of one client, as a handler sees it: the command, its client and the
// server context, and the answer: ok, or fail with a code and a text. Both answers
// carry the request's "return_code". Handlers answer at most once; one that needs a
// password check answers later through finishLater. Requires the server lock.
class Request {
 public:
  // What runs on the network thread when the password work is back; it gets the
  // request again, for the same client, which is still there.
  using Continuation = std::function<void(Request&)>;
  // Runs on a password thread: must not touch server state.
  using Work = std::function<Continuation()>;

  // `context` and `client` must outlive the request.
  Request(ServerContext& context, Client& client, const Command& command);

  [[nodiscard]] ServerContext& context() { return context_; }
  [[nodiscard]] Store& store() { return context_.store; }
  [[nodiscard]] ClientTable& clients() { return context_.clients; }
  [[nodiscard]] Client& client() { return client_; }
  [[nodiscard]] const Command& command() const { return command_; }
  [[nodiscard]] const std::string& returnCode() const { return returnCode_; }

  // "error" id 0 "ok".
  void ok();
  // "error" with `code` and `text` (errorText(code) when empty).
  void fail(int32_t code, std::string_view text = {});

  // Queues `work` on the password worker; the client's later requests wait until the
  // continuation has run. When the client left, was kicked or was replaced meanwhile,
  // the continuation does not run and nothing is sent. False when the queue is full:
  // nothing is queued and the handler answers ErrorSlowDown.
  [[nodiscard]] bool finishLater(Work work);

 private:
  ServerContext& context_;
  Client& client_;
  const Command& command_;
  const std::string returnCode_;
};

}  // namespace sondaline
