#include <optional>
#include <string>

#include "base/clock.h"
#include "base/log.h"
#include "server/requests/request_fields.h"
#include "server/server.h"
#include "storage/store.h"

namespace sondaline {
namespace {

constexpr size_t kReasonLimit = 120;

// The reason goes into log lines ("kicked", "banned", "left"), so it is kept to one
// line: a line feed from the client must not forge a log entry.
std::string reasonField(const Command& request, std::string_view fallback) {
  return cleanName(request.getString("reason", 0, fallback), kReasonLimit);
}

// The signed-in, non-administrator target of a kick or ban by `client`, or null after
// the refusal has been sent.
Client* findModerationTarget(Server& server, Client& client, const Command& request,
                             std::string_view action, std::string_view returnCode) {
  if (!client.isAdmin()) {
    server.sendError(client, ErrorNotAllowed, "only admins can " + std::string(action), returnCode);
    return nullptr;
  }
  const std::optional<uint16_t> clid = clidField(request, "clid");
  Client* target = clid ? server.findClient(*clid) : nullptr;
  if (target == nullptr || !target->joined) {
    server.sendError(client, ErrorNoSuchUser, "", returnCode);
    return nullptr;
  }
  if (target->isAdmin()) {
    const std::string refusal =
        action == "kick" ? "admins cannot be kicked" : "admins cannot be banned";
    server.sendError(client, ErrorNotAllowed, refusal, returnCode);
    return nullptr;
  }
  return target;
}

}  // namespace

void Server::handleKick(Client& client, const Command& request) {
  const std::string returnCode = request.getString("return_code");
  Client* target = findModerationTarget(*this, client, request, "kick", returnCode);
  if (target == nullptr) return;
  const std::string reason = reasonField(request, "kicked");
  Log::writef(LogLevel::Info, "server", "%s kicked %s (%s)", client.name.c_str(),
              target->name.c_str(), reason.c_str());
  broadcastNotice(target->name + " was kicked by " + client.name + ": " + reason);
  disconnectClient(target->clid, LeaveReason::Kicked, reason);
  sendError(client, ErrorOk, "", returnCode);
}

void Server::handleBan(Client& client, const Command& request) {
  const std::string returnCode = request.getString("return_code");
  Client* target = findModerationTarget(*this, client, request, "ban", returnCode);
  if (target == nullptr) return;
  BanRecord ban;
  ban.uid = target->uid;
  ban.name = target->name;
  ban.reason = reasonField(request, "banned");
  ban.created = unixTimeSeconds();
  ban.until = banUntil(ban.created, request.getInt("seconds"));
  // The target is removed even when storing fails; the store logs the failure.
  static_cast<void>(store_.addBan(ban));
  Log::writef(LogLevel::Info, "server", "%s banned %s (%s)", client.name.c_str(),
              target->name.c_str(), ban.reason.c_str());
  broadcastNotice(target->name + " was banned by " + client.name + ": " + ban.reason);
  disconnectClient(target->clid, LeaveReason::Banned, ban.reason);
  sendError(client, ErrorOk, "", returnCode);
}

}  // namespace sondaline
