#include <limits>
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

// Unix seconds at which a ban of `seconds` ends; 0 (permanent) unless above 0.
int64_t banEnd(int64_t now, int64_t seconds) {
  if (seconds <= 0) return 0;
  // A huge duration stays a timed ban that never ends, not an overflow.
  if (seconds > std::numeric_limits<int64_t>::max() - now)
    return std::numeric_limits<int64_t>::max();
  return now + seconds;
}

}  // namespace

void Server::handleKick(Client& client, const Command& request) {
  const std::string returnCode = request.getString("return_code");
  if (client.role != 1) {
    sendError(client, ErrorNotAllowed, "only admins can kick", returnCode);
    return;
  }
  const std::optional<uint16_t> clid = clidField(request, "clid");
  Client* target = clid ? findClient(*clid) : nullptr;
  if (target == nullptr || !target->joined) {
    sendError(client, ErrorNoSuchUser, "", returnCode);
    return;
  }
  if (target->role == 1) {
    sendError(client, ErrorNotAllowed, "admins cannot be kicked", returnCode);
    return;
  }
  const std::string reason = cleanText(request.getString("reason", 0, "kicked"), kReasonLimit);
  Log::writef(LogLevel::Info, "server", "%s kicked %s (%s)", client.name.c_str(),
              target->name.c_str(), reason.c_str());
  broadcastNotice(target->name + " was kicked by " + client.name + ": " + reason);
  disconnectClient(target->clid, LeaveReason::Kicked, reason);
  sendError(client, ErrorOk, "", returnCode);
}

void Server::handleBan(Client& client, const Command& request) {
  const std::string returnCode = request.getString("return_code");
  if (client.role != 1) {
    sendError(client, ErrorNotAllowed, "only admins can ban", returnCode);
    return;
  }
  const std::optional<uint16_t> clid = clidField(request, "clid");
  Client* target = clid ? findClient(*clid) : nullptr;
  if (target == nullptr || !target->joined) {
    sendError(client, ErrorNoSuchUser, "", returnCode);
    return;
  }
  if (target->role == 1) {
    sendError(client, ErrorNotAllowed, "admins cannot be banned", returnCode);
    return;
  }
  BanRecord ban;
  ban.uid = target->uid;
  ban.name = target->name;
  ban.reason = cleanText(request.getString("reason", 0, "banned"), kReasonLimit);
  ban.created = unixTimeSeconds();
  ban.until = banEnd(ban.created, request.getInt("seconds"));
  // The target is removed even when storing fails; the store logs the failure.
  static_cast<void>(store_.addBan(ban));
  Log::writef(LogLevel::Info, "server", "%s banned %s (%s)", client.name.c_str(),
              target->name.c_str(), ban.reason.c_str());
  broadcastNotice(target->name + " was banned by " + client.name + ": " + ban.reason);
  disconnectClient(target->clid, LeaveReason::Banned, ban.reason);
  sendError(client, ErrorOk, "", returnCode);
}

}  // namespace sondaline
