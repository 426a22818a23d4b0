/*
 * Turns server commands into a client-side model of users and channels, and into lines to print.
 * ChatView::apply picks a handler by command name. Each handler updates users_, channels_, the
 * server name, the message of the day or the own client id, and compares old state with new so
 * that only changes produce lines. A welcome records the client's own entry and arms a one-time
 * summary, which is printed when the next user list arrives. All server text goes through
 * displayText, which blanks control characters. Lookups work by id or by case-insensitive name,
 * and labels fall back to the bare number when an id is unknown.
 */
#include "tools/chat_view.h"

#include <algorithm>

#include "base/clock.h"
#include "base/text.h"

namespace sondaline {
namespace {

// The fields of one group only. Command lookups fall back to group 0, which would let
// a list entry without a key inherit the first entry's value.
class GroupFields {
 public:
  // A group index past the end leaves a null pointer, so every lookup in it misses.
  GroupFields(const Command& command, size_t group)
      : group_(group < command.groups().size() ? &command.groups()[group] : nullptr) {}

  [[nodiscard]] const std::string* find(std::string_view key) const {
    if (!group_) return nullptr;
    // Linear scan; when a key repeats within the group, the first value wins.
    for (const auto& [name, value] : *group_) {
      if (name == key) return &value;
    }
    return nullptr;
  }
  [[nodiscard]] std::string text(std::string_view key) const {
    const std::string* value = find(key);
    return value ? *value : std::string();
  }
  // Missing keys read as an empty text, which is handed to the parser with 0 as the fallback.
  [[nodiscard]] int64_t integer(std::string_view key) const { return parseInt64(text(key), 0); }
  [[nodiscard]] uint64_t unsignedInteger(std::string_view key) const {
    return parseUint64(text(key), 0);
  }
  // A bare key is true, as in Command::getBool.
  [[nodiscard]] bool flag(std::string_view key) const {
    const std::string* value = find(key);
    // "1" is true, "0" is false, a bare key (empty value) is true and a missing key is false. Text
    // the parser cannot read takes the 0 fallback and is false.
    return value && (value->empty() || parseInt64(*value, 0) != 0);
  }

 private:
  const Command::Group* group_;
};

UserView readUser(const Command& command, size_t group) {
  const GroupFields fields(command, group);
  UserView user;
  // The cast keeps only the low 16 bits of the client id.
  user.clid = static_cast<uint16_t>(fields.unsignedInteger("clid"));
  user.name = fields.text("name");
  user.uid = fields.text("uid");
  user.cid = fields.unsignedInteger("cid");
  user.admin = fields.flag("admin");
  user.micMuted = fields.flag("mic_muted");
  user.speakersMuted = fields.flag("speakers_muted");
  user.away = fields.flag("away");
  return user;
}

// "[HH:MM]" for live chat, "[YYYY-MM-DD HH:MM]" for history.
std::string timeLabel(int64_t unixSeconds, bool withDate) {
  const std::string local = formatLocalTime(unixSeconds);
  if (local.size() < 16) return "[" + local + "]";
  // For a value shaped "YYYY-MM-DD HH:MM:SS", offset 11 with length 5 gives "HH:MM", and the first
  // 16 characters give the date and time. Anything shorter is shown whole.
  return "[" + local.substr(withDate ? 0 : 11, withDate ? 16 : 5) + "]";
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

std::string leaveText(int64_t reason, const std::string& who, const std::string& message) {
  const std::string detail = message.empty() ? "" : " (" + displayText(message) + ")";
  // Reason 0 is a normal leave, and a message equal to "left" is dropped so it is not repeated.
  // Reason 1 always drops the message. Reasons 2 and 3 are kick and ban, and any other value reads
  // as "is gone".
  switch (reason) {
    case 0:
      return "* " + who + " left" + (message == "left" ? "" : detail);
    case 1:
      return "* " + who + " lost the connection";
    case 2:
      return "* " + who + " was kicked" + detail;
    case 3:
      return "* " + who + " was banned" + detail;
    default:
      return "* " + who + " is gone" + detail;
  }
}

}  // namespace

// Works byte by byte. C0 controls and DEL become a space, and the two-byte UTF-8 form of U+0080 to
// U+009F becomes a single space. All other bytes pass through unchanged, other UTF-8 sequences
// included; for example "a\x1b[31m" is shown as "a [31m".
std::string displayText(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7F) {
      shown += ' ';
    } else if (byte == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      // U+0080-U+009F: terminals act on some of these as they do on ESC sequences.
      shown += ' ';
      // Skips the continuation byte, so the pair yields exactly one space.
      ++i;
    } else {
      shown += static_cast<char>(byte);
    }
  }
  return shown;
}

// An unknown command name changes nothing and yields no lines.
std::vector<std::string> ChatView::apply(const Command& command) {
  const std::string& name = command.name();
  if (name == "welcome") return applyWelcome(command);
  if (name == "channellist") return applyChannelList(command);
  if (name == "userlist") return applyUserList(command);
  if (name == "userupdated") return applyUserUpdated(command);
  if (name == "userleft") return applyUserLeft(command);
  if (name == "usermoved") return applyUserMoved(command);
  if (name == "chat") return applyChat(command);
  if (name == "history") return applyHistory(command);
  if (name == "userjoined") {
    UserView joined = readUser(command, 0);
    // Removing any earlier entry with this clid keeps at most one entry per client id.
    std::erase_if(users_, [&](const UserView& u) { return u.clid == joined.clid; });
    users_.push_back(joined);
    return {"* " + displayText(joined.name) + " connected (" + channelLabel(joined.cid) + ")"};
  }
  if (name == "notice") return {"*** " + displayText(command.getString("msg"))};
  if (name == "kicked" || name == "banned") {
    // Marks the session as ended for whoever reads ended_.
    ended_ = true;
    return {"*** you were " + name +
            " from the server: " + displayText(command.getString("reason"))};
  }
  if (name == "serverupdated") {
    std::vector<std::string> lines;
    const std::string server = command.getString("server");
    const std::string motd = command.getString("motd");
    // Compared before the stored values are overwritten, so an update that changes nothing prints
    // nothing.
    if (server != serverName_) lines.push_back("* the server is now called " + displayText(server));
    if (motd != motd_) lines.push_back("* message of the day: " + displayText(motd));
    serverName_ = server;
    motd_ = motd;
    return lines;
  }
  if (name == "yourperms") {
    // Only an own entry that is already known gets its admin flag updated; the line is printed
    // either way.
    if (UserView* own = mutableUser(ownClid_)) own->admin = command.getBool("admin");
    return {"* your permissions: " + displayText(command.getString("perms")) +
            (command.getBool("admin") ? " (admin)" : "")};
  }
  if (name == "error") return {"error: " + displayText(command.getString("msg"))};
  return {};
}

std::vector<std::string> ChatView::applyWelcome(const Command& command) {
  ownClid_ = static_cast<uint16_t>(command.getUint("clid"));
  serverName_ = command.getString("server");
  motd_ = command.getString("motd");
  // Kept apart from the own user entry so ownChannel() still has an answer if that entry is
  // missing.
  welcomeCid_ = command.getUint("cid");
  UserView own;
  own.clid = ownClid_;
  own.name = command.getString("name");
  own.uid = command.getString("uid");
  own.cid = welcomeCid_;
  own.admin = command.getBool("admin");
  std::erase_if(users_, [&](const UserView& u) { return u.clid == own.clid; });
  users_.push_back(own);
  // The summary waits for the user list so it can name the others in the channel.
  awaitingFirstUserList_ = true;
  return {};
}

std::vector<std::string> ChatView::applyChannelList(const Command& command) {
  std::vector<ChannelView> fresh;
  // When "empty" is set, no group is read, even though group 0 holds the command's own fields.
  if (!command.getBool("empty")) {
    for (size_t group = 0; group < command.groups().size(); ++group) {
      const GroupFields fields(command, group);
      ChannelView channel;
      channel.cid = fields.unsignedInteger("cid");
      channel.name = fields.text("name");
      channel.topic = fields.text("topic");
      channel.locked = fields.flag("locked");
      channel.maxUsers = fields.integer("max_users");
      channel.users = fields.integer("users");
      fresh.push_back(std::move(channel));
    }
  }
  std::vector<std::string> lines;
  // The first channel list only fills state. Later lists are compared against channels_ before it
  // is replaced, so this diff must run before the assignment below.
  if (haveChannelList_) {
    for (const ChannelView& now : fresh) {
      const ChannelView* before = channel(now.cid);
      const std::string label = "#" + displayText(now.name);
      if (!before) {
        lines.push_back("* channel " + label + " was created");
        continue;
      }
      if (before->name != now.name) {
        lines.push_back("* channel #" + displayText(before->name) + " was renamed to " + label);
      }
      if (before->topic != now.topic) {
        lines.push_back(now.topic.empty() ? "* the topic of " + label + " was cleared"
                                          : "* topic of " + label + ": " + displayText(now.topic));
      }
      if (before->locked != now.locked) {
        lines.push_back("* " + label +
                        (now.locked ? " now needs a password" : " no longer needs a password"));
      }
      if (before->maxUsers != now.maxUsers) {
        // A limit of 0 or less reads as no limit.
        lines.push_back("* " + label +
                        (now.maxUsers > 0 ? " now holds at most " + std::to_string(now.maxUsers)
                                          : " no longer has a user limit"));
      }
    }
    for (const ChannelView& before : channels_) {
      const bool kept = std::any_of(fresh.begin(), fresh.end(),
                                    [&](const ChannelView& c) { return c.cid == before.cid; });
      if (!kept) lines.push_back("* channel #" + displayText(before.name) + " was deleted");
    }
  }
  channels_ = std::move(fresh);
  haveChannelList_ = true;
  return lines;
}

std::vector<std::string> ChatView::applyUserList(const Command& command) {
  std::vector<UserView> fresh;
  if (!command.getBool("empty")) {
    for (size_t group = 0; group < command.groups().size(); ++group) {
      fresh.push_back(readUser(command, group));
    }
  }
  // The list may be older than the welcome's own entry; keep that entry either way.
  if (const UserView* own = self()) {
    const bool listed = std::any_of(fresh.begin(), fresh.end(),
                                    [&](const UserView& u) { return u.clid == ownClid_; });
    if (!listed) fresh.push_back(*own);
  }
  users_ = std::move(fresh);
  // Only the first user list after a welcome yields the summary; later lists replace the users
  // silently.
  if (!awaitingFirstUserList_) return {};
  awaitingFirstUserList_ = false;
  return welcomeSummary();
}

std::vector<std::string> ChatView::applyUserUpdated(const Command& command) {
  const UserView now = readUser(command, 0);
  UserView* before = mutableUser(now.clid);
  // A client not yet known is added without printing a line.
  if (!before) {
    users_.push_back(now);
    return {};
  }
  // Changes to this client's own entry are phrased in the second person.
  const bool own = now.clid == ownClid_;
  const std::string who = own ? "you" : displayText(now.name);
  std::vector<std::string> lines;
  if (before->away != now.away) {
    lines.push_back(
        "* " + who +
        (own ? (now.away ? " are now away" : " are back") : (now.away ? " is away" : " is back")));
  }
  if (before->micMuted != now.micMuted) {
    lines.push_back("* " + who + (now.micMuted ? " muted " : " unmuted ") +
                    (own ? "your" : "their") + " microphone");
  }
  if (before->admin != now.admin) {
    lines.push_back("* " + who + (own ? " are" : " is") +
                    (now.admin ? " now an admin" : " no longer an admin"));
  }
  *before = now;
  return lines;
}

std::vector<std::string> ChatView::applyUserLeft(const Command& command) {
  const auto clid = static_cast<uint16_t>(command.getUint("clid"));
  // The label is built before the user is erased; afterwards it would fall back to "user <clid>".
  const std::string line =
      leaveText(command.getInt("reason"), userLabel(clid), command.getString("msg"));
  std::erase_if(users_, [&](const UserView& u) { return u.clid == clid; });
  return {line};
}

std::vector<std::string> ChatView::applyUserMoved(const Command& command) {
  const auto clid = static_cast<uint16_t>(command.getUint("clid"));
  const uint64_t to = command.getUint("cid");
  const uint64_t from = command.getUint("from");
  // An unknown client still gets a line, labelled by number.
  if (UserView* moved = mutableUser(clid)) moved->cid = to;
  if (clid == ownClid_) return {"* you moved to " + channelLabel(to)};
  return {"* " + userLabel(clid) + " moved from " + channelLabel(from) + " to " + channelLabel(to)};
}

std::vector<std::string> ChatView::applyChat(const Command& command) const {
  // Scope 3 is shown as "[all]" and scope 1 as private; any other scope prints with no mark.
  const int64_t scope = command.getInt("scope");
  const std::string prefix = timeLabel(command.getInt("ts"), false) + " ";
  const std::string from = "<" + displayText(command.getString("from")) + "> ";
  const std::string text = displayText(command.getString("msg"));
  if (scope == 3) return {prefix + "[all] " + from + text};
  if (scope == 1) {
    const auto target = static_cast<uint16_t>(command.getUint("target"));
    const bool toMe = target == ownClid_;
    // A message whose target is this client shows only "[private]"; any other target is named.
    const std::string mark = toMe ? "[private] " : "[private to " + userLabel(target) + "] ";
    return {prefix + mark + from + text};
  }
  return {prefix + from + text};
}

std::vector<std::string> ChatView::applyHistory(const Command& command) const {
  const uint64_t count = command.getUint("count");
  // A count of 0 prints nothing, not even the header.
  if (count == 0) return {};
  const int64_t scope = command.getInt("scope");
  std::string where = "in " + channelLabel(command.getUint("cid"));
  if (scope == 3) where = "to everyone";
  if (scope == 1) where = "in private";
  std::vector<std::string> lines;
  // Group 0 holds the command's own fields, so messages start at group 1. The count is capped by
  // the groups present; for example, a count of 5 with 3 groups shows 2.
  const size_t shown = std::min<size_t>(count, command.groups().size() - 1);
  lines.push_back("--- " + std::to_string(shown) + " earlier message" + (shown == 1 ? "" : "s") +
                  " " + where + " ---");
  for (size_t group = 1; group <= shown; ++group) {
    const GroupFields fields(command, group);
    lines.push_back(timeLabel(fields.integer("ts"), true) + " <" +
                    displayText(fields.text("from")) + "> " + displayText(fields.text("msg")));
  }
  return lines;
}

std::vector<std::string> ChatView::welcomeSummary() const {
  std::vector<std::string> lines;
  lines.push_back("connected to " + displayText(serverName_));
  if (!motd_.empty()) lines.push_back("message of the day: " + displayText(motd_));
  const UserView* own = self();
  // Falls back to the welcome's channel when the own entry is missing.
  const uint64_t cid = ownChannel();
  lines.push_back("you are " + (own ? displayText(own->name) : std::string("?")) +
                  (own && own->admin ? " (admin)" : "") + " in " + channelLabel(cid));
  std::vector<std::string> others;
  for (const UserView& u : users_) {
    if (u.clid != ownClid_ && u.cid == cid) others.push_back(displayText(u.name));
  }
  lines.push_back(others.empty() ? "nobody else is here" : "here with you: " + joinNames(others));
  // The counts include this client's own entry.
  lines.push_back(std::to_string(users_.size()) + (users_.size() == 1 ? " user" : " users") +
                  " online, " + std::to_string(channels_.size()) +
                  (channels_.size() == 1 ? " channel" : " channels"));
  return lines;
}

std::vector<std::string> ChatView::whoLines() const {
  std::vector<std::string> lines;
  std::vector<uint64_t> order;
  // Channels come first in list order, then any channel ids that appear only on users, so users in
  // unlisted channels are still shown. Channels with nobody in them are left out below.
  for (const ChannelView& c : channels_) order.push_back(c.cid);
  for (const UserView& u : users_) {
    if (std::find(order.begin(), order.end(), u.cid) == order.end()) order.push_back(u.cid);
  }
  for (const uint64_t cid : order) {
    std::vector<std::string> names;
    for (const UserView& u : users_) {
      if (u.cid != cid) continue;
      std::string label = displayText(u.name);
      if (u.clid == ownClid_) label += " (you)";
      if (u.admin) label += " (admin)";
      if (u.away) label += " (away)";
      names.push_back(std::move(label));
    }
    if (!names.empty()) {
      lines.push_back(channelLabel(cid) + " (" + std::to_string(names.size()) +
                      "): " + joinNames(names));
    }
  }
  if (lines.empty()) lines.push_back("nobody is online");
  return lines;
}

std::vector<std::string> ChatView::channelLines() const {
  std::vector<std::string> lines;
  for (const ChannelView& c : channels_) {
    // Built by appending: "literal" + std::string trips GCC 12's -Wrestrict at -O3.
    std::string line = "#";
    line +=
        displayText(c.name) + "  " + std::to_string(c.users) + (c.users == 1 ? " user" : " users");
    if (c.maxUsers > 0) line += " of at most " + std::to_string(c.maxUsers);
    if (c.locked) line += ", password";
    if (c.cid == ownChannel()) line += ", you are here";
    if (!c.topic.empty()) line += "  - " + displayText(c.topic);
    lines.push_back(std::move(line));
  }
  if (lines.empty()) lines.push_back("there are no channels");
  return lines;
}

const UserView* ChatView::findUser(std::string_view name) const {
  for (const UserView& u : users_) {
    // The first case-insensitive match in list order is returned.
    if (equalsIgnoreCase(u.name, name)) return &u;
  }
  return nullptr;
}

const ChannelView* ChatView::findChannel(std::string_view name) const {
  for (const ChannelView& c : channels_) {
    if (equalsIgnoreCase(c.name, name)) return &c;
  }
  return nullptr;
}

const UserView* ChatView::user(uint16_t clid) const {
  for (const UserView& u : users_) {
    if (u.clid == clid) return &u;
  }
  return nullptr;
}

UserView* ChatView::mutableUser(uint16_t clid) {
  for (UserView& u : users_) {
    if (u.clid == clid) return &u;
  }
  return nullptr;
}

const ChannelView* ChatView::channel(uint64_t cid) const {
  for (const ChannelView& c : channels_) {
    if (c.cid == cid) return &c;
  }
  return nullptr;
}

uint64_t ChatView::ownChannel() const {
  const UserView* own = self();
  return own ? own->cid : welcomeCid_;
}

std::string ChatView::channelLabel(uint64_t cid) const {
  const ChannelView* c = channel(cid);
  // An unknown id, for example 7, is labelled "channel 7".
  return c ? "#" + displayText(c->name) : "channel " + std::to_string(cid);
}

std::string ChatView::userLabel(uint16_t clid) const {
  const UserView* u = user(clid);
  // An unknown client, for example 12, is labelled "user 12".
  return u ? displayText(u->name) : "user " + std::to_string(clid);
}

}  // namespace sondaline
