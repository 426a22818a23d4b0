#include <array>
#include <string>
#include <string_view>

#include "server/server.h"

namespace sondaline {
namespace {

// A client that is not an administrator is kicked once its meter rises above this.
constexpr double kFloodLimit = 60.0;
// The farewell text goes into "userleft" and the log, so it is one bounded line.
constexpr size_t kFarewellLimit = 120;
// Requests held while one waits for a password check; more than this during one check
// is a flood.
constexpr size_t kMaxHeldRequests = 64;

using Handler = void (Server::*)(Client&, const Command&);

struct Route {
  std::string_view name;
  Handler handler;
};

// Names compare exactly, so "Chat" is unknown. "clientinit" and "disconnect" are
// handled before this table.
constexpr std::array<Route, 9> kRoutes = {{
    {"joinchannel", &Server::handleJoinChannel},
    {"createchannel", &Server::handleCreateChannel},
    {"deletechannel", &Server::handleDeleteChannel},
    {"renamechannel", &Server::handleRenameChannel},
    {"chat", &Server::handleChat},
    {"history", &Server::handleHistory},
    {"setstatus", &Server::handleSetStatus},
    {"kick", &Server::handleKick},
    {"ban", &Server::handleBan},
}};

}  // namespace

void Server::dispatchRequest(Client& client, const Command& request) {
  client.lastActivity = clock_();
  if (client.leaving) return;
  if (client.awaitingCheck) {
    if (client.held.size() >= kMaxHeldRequests) {
      disconnectClient(client.clid, LeaveReason::Kicked, "flooding");
      return;
    }
    client.held.push_back(request);
    return;
  }
  routeRequest(client, request);
}

bool Server::submitPasswordWork(Client& client, PasswordWorker::Work work) {
  if (!passwords_.submit(std::move(work))) return false;
  client.awaitingCheck = true;
  return true;
}

void Server::resumeAfterCheck(Client& client) {
  client.awaitingCheck = false;
  while (!client.held.empty() && !client.awaitingCheck && !client.leaving) {
    const Command next = std::move(client.held.front());
    client.held.pop_front();
    routeRequest(client, next);
  }
}

void Server::runPasswordCompletions() {
  (void)passwords_.runCompletions();
}

void Server::runPasswordJobsForTest() {
  (void)passwords_.runQueuedJobs();
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  runPasswordCompletions();
}

void Server::routeRequest(Client& client, const Command& request) {
  const int64_t now = clock_();

  // Sign-in is never metered, so a client cannot flood itself out before it is in.
  if (request.name() == "clientinit") {
    handleClientInit(client, request);
    return;
  }
  if (!client.joined) {
    sendError(client, ErrorMalformed, "send clientinit first", "");
    return;
  }

  if (!client.isAdmin()) {
    if (client.floodDecayAt == 0) client.floodDecayAt = now;
    client.floodLevel += 1.0;
    if (client.floodLevel > kFloodLimit) {
      disconnectClient(client.clid, LeaveReason::Kicked, "flooding");
      return;
    }
  }

  for (const Route& route : kRoutes) {
    if (request.name() == route.name) {
      (this->*route.handler)(client, request);
      return;
    }
  }
  if (request.name() == "disconnect") {
    disconnectClient(client.clid, LeaveReason::Left,
                     cleanName(request.getString("msg", 0, "left"), kFarewellLimit));
    return;
  }
  sendError(client, ErrorMalformed, "unknown command: " + request.name(),
            request.getString("return_code"));
}

void Server::sendError(Client& client, int32_t code, std::string_view text,
                       std::string_view returnCode) {
  Command error("error");
  error.setInt("id", code);
  error.set("msg", text.empty() ? errorText(code) : text);
  if (!returnCode.empty()) error.set("return_code", returnCode);
  sendTo(client, error);
}

}  // namespace sondaline
