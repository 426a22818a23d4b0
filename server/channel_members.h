#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

namespace sondaline {

struct Client;

// Who is in each channel, kept as clients sign in, move and leave, so that what goes to
// one channel (voice, channel chat, member counts) touches only its members.
//
// A client's cid and these lists always agree: a client with a cid other than 0 is in
// the list of that cid and in no other, a client with cid 0 is in none. place and
// remove are the only writers of Client's cid. Owned by the ClientTable, which places a
// client at sign-in and on every move and removes it when it starts leaving or is
// destroyed; requires the server lock.
class ChannelMembers {
 public:
  ChannelMembers() = default;
  ChannelMembers(const ChannelMembers&) = delete;
  ChannelMembers& operator=(const ChannelMembers&) = delete;

  // The members of channel `cid`, in no particular order; empty for an unknown channel
  // or cid 0. Valid until the next place, remove or clear.
  [[nodiscard]] std::span<Client* const> of(int64_t cid) const;
  [[nodiscard]] size_t count(int64_t cid) const { return of(cid).size(); }

  // Moves `client` into channel `cid` (out of its current one); cid 0 removes it.
  void place(Client& client, int64_t cid);
  // Takes `client` out of its channel and sets its cid to 0; nothing when it has none.
  void remove(Client& client);
  // Forgets every list. The clients are being destroyed with it.
  void clear() { lists_.clear(); }

 private:
  // A channel's list goes when its last member does, so deleted channels leave nothing.
  std::unordered_map<int64_t, std::vector<Client*>> lists_;
};

}  // namespace sondaline
