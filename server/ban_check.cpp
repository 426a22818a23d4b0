/*
 * Reads every ban from the store and returns the reason of the one firstApplicableBan picks,
 * keeping a failed read distinct from having no ban.
 */
#include "server/ban_check.h"

#include <vector>

#include "storage/store.h"

namespace sondaline {

StoreResult<std::optional<std::string>> findBan(Store& store, std::string_view uid,
                                                std::string_view ipText, int64_t nowSeconds) {
  const StoreResult<std::vector<BanRecord>> bans = store.listBans();
  if (bans.failed()) return StoreResult<std::optional<std::string>>::failure();
  const std::optional<BanRecord> ban = firstApplicableBan(*bans, uid, ipText, nowSeconds);
  if (!ban) return std::optional<std::string>();
  return std::optional<std::string>(ban->reason);
}

}  // namespace sondaline
