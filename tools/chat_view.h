#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/command.h"

namespace sondaline {

struct UserView {
  uint16_t clid = 0;
  std::string name;
  std::string uid;
  uint64_t cid = 0;
  bool admin = false;
  bool micMuted = false;
  bool speakersMuted = false;
  bool away = false;
};

struct ChannelView {
  uint64_t cid = 0;
  std::string name;
  std::string topic;
  bool locked = false;
  int64_t maxUsers = 0;
  int64_t users = 0;
};

// What this client knows of the server (users, channels, itself), kept up to date
// from the server's notifications, and the readable one-line form of each of them.
class ChatView {
 public:
  // Applies one command from the server and returns the lines to show for it (none
  // for bookkeeping-only commands). The first user list after "welcome" also yields
  // the welcome summary.
  [[nodiscard]] std::vector<std::string> apply(const Command& command);

  // Lookups by name ignore ASCII case, as the server's uniqueness rules do.
  [[nodiscard]] const UserView* findUser(std::string_view name) const;
  [[nodiscard]] const ChannelView* findChannel(std::string_view name) const;
  [[nodiscard]] const UserView* user(uint16_t clid) const;
  [[nodiscard]] const ChannelView* channel(uint64_t cid) const;
  // This client's own entry; null before "welcome".
  [[nodiscard]] const UserView* self() const { return user(ownClid_); }
  [[nodiscard]] uint64_t ownChannel() const;

  // "/who": users by channel. "/channels": the channel list.
  [[nodiscard]] std::vector<std::string> whoLines() const;
  [[nodiscard]] std::vector<std::string> channelLines() const;

  // Set by "kicked" or "banned": the server has ended this session.
  [[nodiscard]] bool sessionEnded() const { return ended_; }

 private:
  std::vector<std::string> applyWelcome(const Command& command);
  std::vector<std::string> applyChannelList(const Command& command);
  std::vector<std::string> applyUserList(const Command& command);
  std::vector<std::string> applyUserUpdated(const Command& command);
  std::vector<std::string> applyUserLeft(const Command& command);
  std::vector<std::string> applyUserMoved(const Command& command);
  std::vector<std::string> applyChat(const Command& command) const;
  std::vector<std::string> applyHistory(const Command& command) const;
  std::vector<std::string> welcomeSummary() const;
  [[nodiscard]] std::string channelLabel(uint64_t cid) const;
  [[nodiscard]] std::string userLabel(uint16_t clid) const;
  UserView* mutableUser(uint16_t clid);

  uint16_t ownClid_ = 0;
  uint64_t welcomeCid_ = 0;
  std::string serverName_;
  std::string motd_;
  bool awaitingFirstUserList_ = false;
  bool haveChannelList_ = false;
  bool ended_ = false;
  std::vector<UserView> users_;        // in the server's order
  std::vector<ChannelView> channels_;  // in the server's order
};

// Remote text made safe for a terminal line: control bytes and C1 controls become
// blanks (a line feed or tab too), so a name or message cannot move the cursor or
// forge a line of its own.
[[nodiscard]] std::string displayText(std::string_view text);

}  // namespace sondaline
