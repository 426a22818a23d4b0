#include "server/requests/moderation_requests.h"

#include <optional>
#include <string>

#include "base/log.h"
#include "server/clean_text.h"
#include "server/requests/request_fields.h"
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
Client* findModerationTarget(Request& request, std::string_view action) {
  if (!request.client().isAdmin()) {
    request.fail(ErrorNotAllowed, "only admins can " + std::string(action));
    return nullptr;
  }
  const std::optional<uint16_t> clid = clidField(request.command(), "clid");
  Client* target = clid ? request.clients().findClient(*clid) : nullptr;
  if (target == nullptr || !target->joined) {
    request.fail(ErrorNoSuchUser);
    return nullptr;
  }
  if (target->isAdmin()) {
    const std::string refusal =
        action == "kick" ? "admins cannot be kicked" : "admins cannot be banned";
    request.fail(ErrorNotAllowed, refusal);
    return nullptr;
  }
  return target;
}

}  // namespace

void handleKick(Request& request) {
  Client* target = findModerationTarget(request, "kick");
  if (target == nullptr) return;
  const Client& client = request.client();
  ClientTable& clients = request.clients();
  const std::string reason = reasonField(request.command(), "kicked");
  Log::writef(LogLevel::Info, "server", "%s kicked %s (%s)", client.name.c_str(),
              target->name.c_str(), reason.c_str());
  clients.broadcastNotice(target->name + " was kicked by " + client.name + ": " + reason);
  clients.disconnectClient(target->clid, LeaveReason::Kicked, reason);
  request.ok();
}

void handleBan(Request& request) {
  Client* target = findModerationTarget(request, "ban");
  if (target == nullptr) return;
  const Client& client = request.client();
  ClientTable& clients = request.clients();
  BanRecord ban;
  ban.uid = target->uid;
  ban.name = target->name;
  ban.reason = reasonField(request.command(), "banned");
  ban.created = request.context().unixNow();
  ban.until = banUntil(ban.created, request.command().getInt("seconds"));
  // The target is removed even when storing fails; the store logs the failure.
  static_cast<void>(request.store().addBan(ban));
  Log::writef(LogLevel::Info, "server", "%s banned %s (%s)", client.name.c_str(),
              target->name.c_str(), ban.reason.c_str());
  clients.broadcastNotice(target->name + " was banned by " + client.name + ": " + ban.reason);
  clients.disconnectClient(target->clid, LeaveReason::Banned, ban.reason);
  request.ok();
}

}  // namespace sondaline
