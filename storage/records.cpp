/*
 * Implements the small rules over stored rows: ban end times, whether a ban applies to a client,
 * and the order-free key of a private conversation.
 */
#include "storage/records.h"

#include <limits>

namespace sondaline {

int64_t banUntil(int64_t now, int64_t seconds) {
  // With now = 1000, any seconds above INT64_MAX - 1000 gives 0, a permanent ban, instead of
  // wrapping.
  if (seconds <= 0 || seconds > std::numeric_limits<int64_t>::max() - now) return 0;
  return now + seconds;
}

bool BanRecord::inForce(int64_t now) const {
  return until == 0 || now < until;
}

bool BanRecord::appliesTo(std::string_view clientUid, std::string_view clientIp,
                          int64_t now) const {
  if (!inForce(now)) return false;
  // An empty field never matches, even an empty client value.
  if (!uid.empty() && uid == clientUid) return true;
  return !ip.empty() && ip == clientIp;
}

std::optional<BanRecord> firstApplicableBan(const std::vector<BanRecord>& bans,
                                            std::string_view clientUid, std::string_view clientIp,
                                            int64_t now) {
  for (const BanRecord& ban : bans) {
    if (ban.appliesTo(clientUid, clientIp, now)) return ban;
  }
  return std::nullopt;
}

std::string conversationKey(std::string_view a, std::string_view b) {
  // string_view compares bytes as unsigned, a shorter prefix first.
  const std::string_view first = a < b ? a : b;
  const std::string_view second = a < b ? b : a;
  // For a = "b", b = "a" the key is "a", 0x1F, "b", as for the swapped call.
  std::string key;
  key.reserve(first.size() + 1 + second.size());
  key.append(first);
  key.push_back('\x1f');
  key.append(second);
  return key;
}

}  // namespace sondaline
