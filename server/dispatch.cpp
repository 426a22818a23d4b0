#include "server/dispatch.h"

#include <array>
#include <string>
#include <string_view>

#include "server/clean_text.h"
#include "server/request.h"
#include "server/requests/channel_requests.h"
#include "server/requests/chat_requests.h"
#include "server/requests/history_requests.h"
#include "server/requests/moderation_requests.h"
#include "server/signin.h"
#include "server/voice_relay.h"

namespace sondaline {
namespace {

// A client that is not an administrator is kicked once its meter rises above this.
constexpr double kFloodLimit = 60.0;
// The farewell text goes into "userleft" and the log, so it is one bounded line.
constexpr size_t kFarewellLimit = 120;
// Requests held while one waits for a password check; more than this during one check
// is a flood.
constexpr size_t kMaxHeldRequests = 64;

using Handler = void (*)(Request&);

struct Route {
  std::string_view name;
  Handler handler;
};

// Names compare exactly, so "Chat" is unknown. "clientinit" and "disconnect" are
// handled before this table.
constexpr std::array<Route, 9> kRoutes = {{
    {"joinchannel", &handleJoinChannel},
    {"createchannel", &handleCreateChannel},
    {"deletechannel", &handleDeleteChannel},
    {"renamechannel", &handleRenameChannel},
    {"chat", &handleChat},
    {"history", &handleHistory},
    {"setstatus", &handleSetStatus},
    {"kick", &handleKick},
    {"ban", &handleBan},
}};

// Runs one request of a client that is not waiting for a check.
void routeRequest(ServerContext& context, Client& client, const Command& request) {
  const int64_t now = context.now();
  ClientTable& clients = context.clients;

  // Sign-in is never metered, so a client cannot flood itself out before it is in.
  if (request.name() == "clientinit") {
    handleClientInit(context, client, request);
    return;
  }
  if (!client.joined) {
    sendError(clients, client, ErrorMalformed, "send clientinit first", "");
    return;
  }

  if (!client.isAdmin()) {
    if (client.floodDecayAt == 0) client.floodDecayAt = now;
    client.floodLevel += 1.0;
    if (client.floodLevel > kFloodLimit) {
      clients.disconnectClient(client.clid, LeaveReason::Kicked, "flooding");
      return;
    }
  }

  for (const Route& route : kRoutes) {
    if (request.name() == route.name) {
      Request routed(context, client, request);
      route.handler(routed);
      return;
    }
  }
  if (request.name() == "disconnect") {
    clients.disconnectClient(client.clid, LeaveReason::Left,
                             cleanName(request.getString("msg", 0, "left"), kFarewellLimit));
    return;
  }
  sendError(clients, client, ErrorMalformed, "unknown command: " + request.name(),
            request.getString("return_code"));
}

}  // namespace

void dispatchRequest(ServerContext& context, Client& client, const Command& request) {
  client.lastActivity = context.now();
  if (client.leaving) return;
  if (client.awaitingCheck) {
    if (client.held.size() >= kMaxHeldRequests) {
      context.clients.disconnectClient(client.clid, LeaveReason::Kicked, "flooding");
      return;
    }
    client.held.push_back(request);
    return;
  }
  routeRequest(context, client, request);
}

void resumeAfterCheck(ServerContext& context, Client& client) {
  client.awaitingCheck = false;
  while (!client.held.empty() && !client.awaitingCheck && !client.leaving) {
    const Command next = std::move(client.held.front());
    client.held.pop_front();
    routeRequest(context, client, next);
  }
}

}  // namespace sondaline
