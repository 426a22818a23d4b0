#include "server/channel_members.h"

#include "server/client.h"

namespace sondaline {

std::span<Client* const> ChannelMembers::of(int64_t cid) const {
  const auto found = lists_.find(cid);
  if (found == lists_.end()) return {};
  return found->second;
}

void ChannelMembers::place(Client& client, int64_t cid) {
  if (cid == client.cid_) return;
  remove(client);
  if (cid == 0) return;
  std::vector<Client*>& list = lists_[cid];
  client.memberSlot_ = list.size();
  list.push_back(&client);
  client.cid_ = cid;
}

void ChannelMembers::remove(Client& client) {
  if (client.cid_ == 0) return;
  const auto found = lists_.find(client.cid_);
  client.cid_ = 0;
  // Unreachable while the lists and the cids agree; kept so a broken invariant cannot
  // touch memory out of range.
  if (found == lists_.end()) return;
  std::vector<Client*>& list = found->second;
  const size_t slot = client.memberSlot_;
  if (slot >= list.size() || list[slot] != &client) return;
  // Order within a channel carries no meaning, so the last member takes the slot.
  list[slot] = list.back();
  list[slot]->memberSlot_ = slot;
  list.pop_back();
  if (list.empty()) lists_.erase(found);
}

}  // namespace sondaline
