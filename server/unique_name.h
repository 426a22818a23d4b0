#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sondaline {

class ClientTable;
class Store;
struct Client;

// The name a signing-in client gets: `name`, or `name` followed by 1, 2, ... 99 when it
// is taken. A name is taken, ignoring ASCII case, by another signed-in client or by a
// stored user of another identity than `ownUid`, so nobody takes the name of a user
// who is offline (and whom the operator may name in a console command). After 99 the
// last candidate is given. Nothing when the users cannot be read. Requires the
// server lock.
[[nodiscard]] std::optional<std::string> uniqueDisplayName(const ClientTable& clients, Store& store,
                                                           const Client& self,
                                                           std::string_view ownUid,
                                                           const std::string& name);

}  // namespace sondaline
