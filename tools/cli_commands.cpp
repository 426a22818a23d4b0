/*
 * Turns one typed line into an InputAction. Plain text becomes a channel chat request, and a line
 * starting with "/" is split by takeWord and dispatched on its lower-cased first word. User and
 * channel names are resolved through the ChatView, so each request carries a numeric clid or cid,
 * and an unknown name becomes an Error with nothing sent. The helpers error, local, request and
 * chat each build one kind of action. Every takeWord call can set the shared `malformed` flag, and
 * each branch checks it after reading its words.
 */
#include "tools/cli_commands.h"

#include <optional>

#include "base/text.h"

namespace sondaline {
namespace {

// Used by /history when no count is given.
constexpr int64_t kDefaultHistoryLines = 20;
// Upper bound for the /history count, matching the "N from 1 to 500" usage text.
constexpr int64_t kMaxHistoryLines = 500;

// Printed unchanged by /help.
const std::vector<std::string> kHelpLines = {
    "TEXT                       say TEXT in your channel (//TEXT says /TEXT)",
    "/all TEXT                  say TEXT to the whole server",
    "/msg USER TEXT             private message",
    "/join CHANNEL [PASSWORD]   move to a channel",
    "/create NAME [TOPIC]       create a channel",
    "/rename CHANNEL NEWNAME    rename a channel",
    "/topic CHANNEL [TOPIC]     set or clear a channel's topic",
    "/delete CHANNEL            delete a channel",
    "/who                       who is online",
    "/channels                  the channel list",
    "/history [N]               the last N messages of your channel",
    "/away                      toggle away",
    "/mute                      toggle your microphone",
    "/kick USER [REASON]        remove a user (admins)",
    "/ban USER [SECONDS] [REASON]  remove and bar a user (admins)",
    "/quit                      leave",
    "Names with blanks go in double quotes: /join \"Quiet Room\"",
};

// Splits off one word; a word may be put in double quotes to hold blanks. Empty at
// the end of the text; `malformed` is set for a quote that is never closed.
std::optional<std::string> takeWord(std::string_view& rest, bool& malformed) {
  // A rest of only blanks gives nullopt and is emptied, so every later call also gives nullopt.
  size_t start = rest.find_first_not_of(" \t");
  if (start == std::string_view::npos) {
    rest = {};
    return std::nullopt;
  }
  rest.remove_prefix(start);
  // A quoted word runs to the next quote, with no escapes: rest `"Quiet Room" pw` gives `Quiet
  // Room` and leaves ` pw`. `""` gives an empty word, not nullopt.
  if (rest[0] == '"') {
    const size_t close = rest.find('"', 1);
    // On an unclosed quote, rest is left at the quote and the caller reports the error.
    if (close == std::string_view::npos) {
      malformed = true;
      return std::nullopt;
    }
    std::string word(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    return word;
  }
  // With no blank after the word, substr(0, npos) takes all of rest and rest is emptied. So `abc
  // def` gives `abc` and leaves ` def`.
  const size_t end = rest.find_first_of(" \t");
  std::string word(rest.substr(0, end));
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  return word;
}

InputAction error(std::string text) {
  InputAction action;
  action.kind = InputKind::Error;
  action.lines.push_back(std::move(text));
  return action;
}

InputAction local(std::vector<std::string> lines) {
  InputAction action;
  action.kind = InputKind::Local;
  action.lines = std::move(lines);
  return action;
}

InputAction request(Command command) {
  InputAction action;
  action.kind = InputKind::Request;
  action.request = std::move(command);
  return action;
}

InputAction chat(int64_t scope, std::string_view text) {
  Command command("chat");
  command.setInt("scope", scope);
  command.set("msg", text);
  return request(std::move(command));
}

// Empty text and any sign are refused, so "-5" or "+5" never reaches parseInt64.
bool allDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Trailing CR and LF are stripped first, so a line read with its ending behaves like one without.
InputAction parseInputLine(std::string_view line, const ChatView& view) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  const std::string trimmed = trimBlanks(line);
  if (trimmed.empty()) return InputAction{};
  // Scopes follow the help text: 1 is private (/msg), 2 is the own channel, 3 is the whole server
  // (/all).
  if (trimmed[0] != '/') return chat(2, trimmed);
  // Only one slash is dropped, so "//help" sends the text "/help".
  if (startsWith(trimmed, "//")) return chat(2, std::string_view(trimmed).substr(1));

  std::string_view rest(trimmed);
  bool malformed = false;
  // Lower-casing lets "/WHO" act like "/who". The arguments that follow keep their case.
  const std::string word = toLowerAscii(takeWord(rest, malformed).value_or(""));
  // These lambdas consume words from rest. restText returns the trimmed remainder and does not
  // consume it.
  const auto nextWord = [&] { return takeWord(rest, malformed); };
  const auto restText = [&] { return trimBlanks(rest); };
  const auto quoteError = [] { return error("a double quote is not closed"); };
  const auto userNamed = [&](const std::string& name) { return view.findUser(name); };
  const auto channelNamed = [&](const std::string& name) { return view.findChannel(name); };

  if (word == "/all") {
    const std::string text = restText();
    if (text.empty()) return error("usage: /all TEXT");
    return chat(3, text);
  }
  if (word == "/msg") {
    const std::optional<std::string> name = nextWord();
    if (malformed) return quoteError();
    const std::string text = restText();
    if (!name || text.empty()) return error("usage: /msg USER TEXT");
    const UserView* target = userNamed(*name);
    if (!target) return error("nobody called " + displayText(*name) + " is online");
    // A private message is a scope-1 chat with the target's clid added.
    InputAction action = chat(1, text);
    action.request.setUint("target", target->clid);
    return action;
  }
  if (word == "/join") {
    const std::optional<std::string> name = nextWord();
    // The password is read before the malformed check, so an unclosed quote in either word is
    // refused.
    const std::optional<std::string> password = nextWord();
    if (malformed) return quoteError();
    if (!name) return error("usage: /join CHANNEL [PASSWORD]");
    const ChannelView* channel = channelNamed(*name);
    if (!channel) return error("there is no channel called " + displayText(*name));
    Command command("joinchannel");
    command.setUint("cid", channel->cid);
    if (password) command.set("password", *password);
    return request(std::move(command));
  }
  if (word == "/create") {
    const std::optional<std::string> name = nextWord();
    if (malformed) return quoteError();
    // Refuses `/create ""`, which yields an empty but present name.
    if (!name || name->empty()) return error("usage: /create NAME [TOPIC]");
    Command command("createchannel");
    command.set("name", *name);
    if (const std::string topic = restText(); !topic.empty()) command.set("topic", topic);
    return request(std::move(command));
  }
  // /rename and /topic both send "renamechannel", with "name" or "topic" set. /topic sends an
  // empty topic when nothing follows the channel.
  if (word == "/rename" || word == "/topic" || word == "/delete") {
    const std::optional<std::string> name = nextWord();
    if (malformed) return quoteError();
    std::optional<std::string> newName;
    if (word == "/rename") newName = nextWord();
    if (malformed) return quoteError();
    // /rename refuses text after NEWNAME, so a new name with blanks must be quoted. /topic and
    // /delete need only the channel, and /delete ignores anything after it.
    if (!name || (word == "/rename" && (!newName || !restText().empty()))) {
      if (word == "/rename") return error("usage: /rename CHANNEL NEWNAME");
      return error(word == "/topic" ? "usage: /topic CHANNEL [TOPIC]" : "usage: /delete CHANNEL");
    }
    const ChannelView* channel = channelNamed(*name);
    if (!channel) return error("there is no channel called " + displayText(*name));
    Command command(word == "/delete" ? "deletechannel" : "renamechannel");
    command.setUint("cid", channel->cid);
    if (word == "/rename") command.set("name", *newName);
    if (word == "/topic") command.set("topic", restText());
    return request(std::move(command));
  }
  // Answered from the local view; nothing is sent.
  if (word == "/who") return local(view.whoLines());
  if (word == "/channels") return local(view.channelLines());
  if (word == "/history") {
    int64_t limit = kDefaultHistoryLines;
    // "/history 0", "/history 501" and "/history x" are refused. "/history 50" gives a limit of
    // 50, and words after N are ignored.
    if (const std::optional<std::string> count = nextWord()) {
      if (!allDigits(*count) || parseInt64(*count, 0) < 1 ||
          parseInt64(*count, 0) > kMaxHistoryLines) {
        return error("usage: /history [N], N from 1 to 500");
      }
      limit = parseInt64(*count, kDefaultHistoryLines);
    }
    Command command("history");
    command.setInt("scope", 2);
    // History is asked for the channel the view currently shows this client in.
    command.setUint("cid", view.ownChannel());
    command.setInt("limit", limit);
    return request(std::move(command));
  }
  if (word == "/away" || word == "/mute") {
    const UserView* own = view.self();
    if (!own) return error("not signed in");
    InputAction action;
    action.kind = InputKind::SetStatus;
    action.request = Command("setstatus");
    if (word == "/away") {
      // The new value is the opposite of the state in the view, so the toggle depends on the view
      // having applied the latest "userupdated" for this client.
      action.request.setInt("away", own->away ? 0 : 1);
    } else {
      action.request.setInt("mic_muted", own->micMuted ? 0 : 1);
    }
    return action;
  }
  if (word == "/kick" || word == "/ban") {
    const std::optional<std::string> name = nextWord();
    if (malformed) return quoteError();
    if (!name)
      return error(word == "/kick" ? "usage: /kick USER [REASON]"
                                   : "usage: /ban USER [SECONDS] [REASON]");
    const UserView* target = userNamed(*name);
    if (!target) return error("nobody called " + displayText(*name) + " is online");
    Command command(word == "/kick" ? "kick" : "ban");
    command.setUint("clid", target->clid);
    if (word == "/ban") {
      // SECONDS is read from a copy of rest, so a non-numeric second word stays part of the
      // reason. "/ban bob 3600 spam" sends seconds 3600 and reason "spam", while "/ban bob spam
      // now" sends reason "spam now".
      std::string_view peek = rest;
      bool peekMalformed = false;
      if (const std::optional<std::string> seconds = takeWord(peek, peekMalformed);
          seconds && allDigits(*seconds)) {
        command.setInt("seconds", parseInt64(*seconds, 0));
        rest = peek;
      }
    }
    // Without a reason the server uses its own default text.
    if (const std::string reason = restText(); !reason.empty()) command.set("reason", reason);
    return request(std::move(command));
  }
  if (word == "/quit") {
    InputAction action;
    action.kind = InputKind::Quit;
    action.request = Command("disconnect");
    const std::string message = restText();
    // With no text after /quit, the disconnect message is "left".
    action.request.set("msg", message.empty() ? "left" : message);
    return action;
  }
  if (word == "/help") return local(kHelpLines);
  // The unknown word is echoed through displayText because it came from the user.
  return error("unknown command " + displayText(word) + " (try /help)");
}

}  // namespace sondaline
