// Runs arbitrary console lines against a Server that is not started (no socket, no
// thread) over a fresh database holding a few users, channels and bans, with three
// clients in the tables (two signed in). Each input is split at line feeds and every
// line is also checked against the documented splitting and joining rules.
//
// Lines that would hash a password ("set password <value>", "channel password|pw
// <name> <value>") are skipped, clearing with "-" excepted: one hash costs 64 MiB and
// tens of milliseconds, which would leave the fuzzer doing little else. "stop", "quit"
// and "exit" stay in: on a server that is not running they must do nothing, which is
// checked.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/text.h"
#include "console/console.h"
#include "console/console_helpers.h"
#include "protocol/connection.h"
#include "server/permissions.h"
#include "server/server.h"
#include "storage/store.h"
#include "tests/support/temp_dir.h"

namespace sondaline {
namespace {

class NullSender : public DatagramSender {
 public:
  bool sendTo(const Endpoint&, std::span<const uint8_t>) override { return true; }
};

void check(bool condition) {
  if (!condition) __builtin_trap();
}

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

// The line's characters without quotes and without the blanks outside quotes: what the
// words hold between them, in order.
std::string keptCharacters(std::string_view line) {
  std::string kept;
  bool quoted = false;
  for (const char c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if (quoted || !isBlank(c)) {
      kept.push_back(c);
    }
  }
  return kept;
}

void checkSplitting(std::string_view line) {
  const Words words = splitWords(line);
  std::string concatenated;
  for (const std::string& word : words) {
    check(!word.empty());
    check(word.find('"') == std::string::npos);
    concatenated += word;
  }
  check(concatenated == keptCharacters(line));

  const bool hasQuote = line.find('"') != std::string_view::npos;
  if (!hasQuote) {
    // Unquoted words hold no blank, so joining with one space and splitting again
    // gives them back, and the join is the line with its blank runs collapsed.
    for (const std::string& word : words) {
      check(word.find(' ') == std::string::npos && word.find('\t') == std::string::npos);
    }
    check(splitWords(joinWords(words, 0)) == words);
    std::string collapsed;
    for (size_t i = 0; i < line.size(); ++i) {
      if (isBlank(line[i])) {
        if (!collapsed.empty() && collapsed.back() != ' ') collapsed.push_back(' ');
      } else {
        collapsed.push_back(line[i]);
      }
    }
    if (!collapsed.empty() && collapsed.back() == ' ') collapsed.pop_back();
    check(joinWords(words, 0) == collapsed);
  }
  // Quoting every word keeps it whole, blanks included.
  std::string requoted;
  for (const std::string& word : words) requoted += " \"" + word + "\"";
  check(splitWords(requoted) == words);

  for (size_t start = 0; start <= words.size() + 1; ++start) {
    std::string expected;
    for (size_t i = start; i < words.size(); ++i) expected += (i > start ? " " : "") + words[i];
    check(joinWords(words, start) == expected);
  }
}

// True for a line that would run the password hash.
bool hashesPassword(std::string_view line) {
  const Words words = splitWords(trimBlanks(line));
  if (words.size() < 2) return false;
  const std::string command = toLowerAscii(words[0]);
  const std::string sub = toLowerAscii(words[1]);
  if (command == "set" && sub == "password") return joinWords(words, 2) != "-";
  if (command == "channel" && (sub == "password" || sub == "pw")) {
    return words.size() >= 4 && words[3] != "-";
  }
  return false;
}

struct Environment {
  Environment() {
    if (dir.path().empty()) __builtin_trap();
  }
  test::TempDir dir;
  int run = 0;
};

// A fresh database per input, so an input that fails does so again on its own.
bool seedStore(Store& store, const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  if (!store.open(path)) return false;
  if (!store.setSetting("require_steam", "0")) return false;
  ChannelRecord games;
  games.name = "Games";
  games.topic = "anything goes";
  games.max_users = 2;
  ChannelRecord quiet;
  quiet.name = "Quiet Room";
  quiet.password = "not-a-real-hash";
  quiet.permanent = false;
  if (store.createChannel(games) == 0 || store.createChannel(quiet) == 0) return false;

  const UserRecord alice = store.recordSignIn("uid-alice", "Alice", "10.0.0.1");
  const UserRecord bob = store.recordSignIn("uid-bob", "bob", "2001:db8::2");
  (void)store.recordSignIn("uid-carol", "Carol \"C\" Smith", "10.0.0.3");
  if (!store.setAdmin(alice.id, true) || !store.setUserPerm(bob.id, 1, false)) return false;

  BanRecord byUid;
  byUid.uid = "uid-mallory";
  byUid.name = "mallory";
  byUid.reason = "spam";
  BanRecord byIp;
  byIp.ip = "192.0.2.9";
  byIp.until = unixTimeSeconds() + 3600;
  BanRecord ended;
  ended.ip = "192.0.2.10";
  ended.until = 1;
  return store.addBan(byUid) != 0 && store.addBan(byIp) != 0 && store.addBan(ended) != 0;
}

void addClient(Server& server, NullSender& sender, const std::function<int64_t()>& clock,
               uint16_t clid, const std::string& name, const std::string& uid, int64_t cid) {
  const Endpoint endpoint = resolveEndpoint("127.0.0.1", clid).value_or(Endpoint{});
  Client& client = server.clients().insertClientForTest(clid, endpoint);
  client.connection = std::make_unique<Connection>(sender, endpoint, true, clock);
  client.connection->setKeys({Bytes(32, 1), Bytes(32, 2)});
  client.uid = uid;
  client.name = name;
  client.joined = cid != 0;
  if (cid != 0) (void)server.clients().moveToChannel(client, cid);
  if (const Lookup<UserRecord> user = server.store().findUserByUid(uid)) {
    client.userId = user->id;
    const ResolvedPermissions resolved = resolvePermissions(server.store(), *user);
    client.perms = resolved.perms;
    client.role = resolved.role;
  }
}

}  // namespace
}  // namespace sondaline

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sondaline;
  static Environment environment;
  const std::string text(reinterpret_cast<const char*>(data), size);
  checkSplitting(text);

  Store store;
  if (!seedStore(store, environment.dir.path() + "console.db")) __builtin_trap();
  int64_t now = 1'000'000;
  const std::function<int64_t()> clock = [&now] { return now; };
  NullSender sender;
  ServerOptions options;
  options.monotonic = clock;
  options.sender = &sender;
  Server server(store, options);
  {
    const auto lock = server.lockForTest();
    const int64_t lobby = (*store.listChannels()).front().id;
    addClient(server, sender, clock, 1, "Alice", "uid-alice", lobby);
    addClient(server, sender, clock, 2, "bob", "uid-bob", lobby);
    addClient(server, sender, clock, 3, "", "uid-new", 0);  // handshake done, not signed in
  }
  Console console(server);

  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = std::string_view(text).substr(start, end - start);
    start = end + 1;
    checkSplitting(line);
    if (hashesPassword(line)) continue;

    const ConsoleReply reply = console.execute(line);
    check(!server.isRunning());
    const std::string trimmed = trimBlanks(line);
    if (splitWords(trimmed).empty()) {
      check(reply.ok && reply.text.empty());  // a blank line does nothing
    } else {
      check(!reply.text.empty());  // every command says something, errors included
    }
    const auto lock = server.lockForTest();
    now += 50;
    server.maintenanceTick(now);
  }
  store.close();
  return 0;
}
