/*
 * Builds the "error" replies and carries a request across the password worker. The work runs on a
 * pool thread. Its continuation returns as a completion on the network thread, which finds the
 * client again by clid and session before rebuilding a Request.
 */
#include "server/request.h"

#include <utility>

#include "server/dispatch.h"

namespace sondaline {

void sendError(ClientTable& clients, Client& client, int32_t code, std::string_view text,
               std::string_view returnCode) {
  Command error("error");
  error.setInt("id", code);
  error.set("msg", text.empty() ? errorText(code) : text);
  if (!returnCode.empty()) error.set("return_code", returnCode);
  clients.sendTo(client, error);
}

Request::Request(ServerContext& context, Client& client, const Command& command)
    : context_(context),
      client_(client),
      command_(command),
      returnCode_(command.getString("return_code")) {}

void Request::ok() {
  sendError(context_.clients, client_, ErrorOk, "", returnCode_);
}

void Request::fail(int32_t code, std::string_view text) {
  sendError(context_.clients, client_, code, text, returnCode_);
}

bool Request::finishLater(Work work) {
  // Captures the context pointer, ids and a copy of the command rather than the Request or Client,
  // which may be gone when the completion runs.
  ServerContext* context = &context_;
  const uint16_t clid = client_.clid;
  const uint64_t session = client_.session;
  const bool queued = context_.passwords.submit([context, clid, session, command = command_,
                                                 work = std::move(work)]() {
    Continuation next = work();
    return PasswordWorker::Completion([context, clid, session, command, next = std::move(next)]() {
      Client* waiting = context->clients.findSession(clid, session);
      // A failed lookup, because the client left or its slot now holds another session, drops the
      // continuation and sends nothing.
      if (waiting == nullptr) return;
      Request later(*context, *waiting, command);
      next(later);
      resumeAfterCheck(*context, *waiting);
    });
  });
  // Set only on success, so a refused submit does not hold back the client's later requests.
  if (queued) client_.awaitingCheck = true;
  return queued;
}

}  // namespace sondaline
