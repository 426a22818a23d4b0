/*
 * Gives a signing-in client a display name that no other joined client and no stored user of
 * another identity holds. It tries the name, then the name with a number appended, checking each
 * candidate against both sources.
 */
#include "server/unique_name.h"

#include <vector>

#include "base/text.h"
#include "server/client_table.h"
#include "storage/store.h"

namespace sondaline {
namespace {

constexpr int kMaxNameSuffix = 99;

}  // namespace

std::optional<std::string> uniqueDisplayName(const ClientTable& clients, Store& store,
                                             const Client& self, std::string_view ownUid,
                                             const std::string& name) {
  bool unreadable = false;
  const auto taken = [&](const std::string& candidate) {
    for (const auto& [clid, other] : clients) {
      if (other.get() != &self && other->joined && equalsIgnoreCase(other->name, candidate)) {
        return true;
      }
    }
    const StoreResult<std::vector<UserRecord>> stored = store.findUsersNamed(candidate);
    if (stored.failed()) {
      unreadable = true;
      // On a failed read, the candidate counts as free so the loop ends, and the flag turns the
      // result into nothing.
      return false;
    }
    for (const UserRecord& user : *stored) {
      if (user.uid != ownUid) return true;
    }
    return false;
  };
  std::string finalName = name;
  // Example: "ana" and "ana1" taken, "ana2" free gives "ana2"; at suffix 99 the loop stops with
  // "ana99" unchecked.
  for (int suffix = 1; taken(finalName); ++suffix) {
    finalName = name + std::to_string(suffix);
    if (suffix == kMaxNameSuffix) break;
  }
  if (unreadable) return std::nullopt;
  return finalName;
}

}  // namespace sondaline
