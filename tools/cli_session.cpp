/*
 * Drives one chat session from the command line: CliSession first works out the identity and
 * known-servers paths and loads both files, then connects, compares the server key with the
 * remembered one and signs in, and finally runs either the exec lines or an interactive loop over
 * a file descriptor. Every server notification passes through the client's notification queue into
 * view_, whose apply turns it into the lines printed to out_. known_ and client_ are optionals
 * that prepare fills, so prepare must succeed before any other step; run keeps that order. The
 * atomic stop flag is checked between exec lines and on every turn of the interactive loop.
 */
#include "tools/cli_session.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "client/chat_client.h"
#include "tools/chat_view.h"
#include "tools/cli_commands.h"
#include "tools/config_paths.h"
#include "tools/identity_file.h"
#include "tools/known_servers.h"
#include "tools/server_key_probe.h"

namespace sondaline {
namespace {

// A typed line longer than this is refused rather than buffered without end.
constexpr size_t kMaxInputLine = 8192;
// Longest wait of one client_->poll call in the interactive loop, so new input is looked at again
// roughly every 20 ms.
constexpr int kPumpWaitMs = 20;
// After the last exec line: time for its effects (echoes, broadcasts) to arrive.
constexpr int64_t kExecSettleMs = 300;

// options_, out_ and stop_ are a reference, a pointer and a reference held for the caller, who
// must keep them alive for the whole run.
class CliSession {
 public:
  CliSession(const CliOptions& options, std::FILE* out, const std::atomic<bool>& stop)
      : options_(options), out_(out), stop_(stop) {}

  // Returns 1 when preparation or sign-in fails, otherwise what the exec or interactive run
  // returns; exec lines take precedence, so inputFd is unused whenever any are given.
  int run(int inputFd) {
    if (!prepare()) return 1;
    if (!connectAndSignIn()) return 1;
    if (!options_.execLines.empty()) return runExec();
    return runInteractive(inputFd);
  }

 private:
  void printLine(const std::string& line) {
    std::fputs(line.c_str(), out_);
    std::fputc('\n', out_);
  }
  // Flushes once after the whole batch, so the lines of one message reach out_ together.
  void print(const std::vector<std::string>& lines) {
    for (const std::string& line : lines) printLine(line);
    std::fflush(out_);
  }

  // Shows and applies every queued notification, oldest first.
  void drain() {
    auto& queue = client_->notifications();
    while (!queue.empty()) {
      // The command is moved out before pop_front destroys the element, and it stays alive while
      // view_ applies it.
      const Command command = std::move(queue.front());
      queue.pop_front();
      print(view_.apply(command));
    }
    std::fflush(out_);
  }

  bool prepare() {
    const std::string folder = configDirectory();
    // An explicit option wins over the config folder; with HOME=/home/a and no --identity the path
    // becomes "/home/a/.config/sondaline/identity".
    identityPath_ = options_.identityPath.empty() ? folder + "identity" : options_.identityPath;
    knownPath_ =
        options_.knownServersPath.empty() ? folder + "known_servers" : options_.knownServersPath;
    // Checked after the paths are built: an empty folder is fatal only when a path still depends
    // on it, since folder + "identity" would otherwise be the bare relative name "identity".
    if (folder.empty() && (options_.identityPath.empty() || options_.knownServersPath.empty())) {
      print({"error: neither XDG_CONFIG_HOME nor HOME is set; use --identity and --known-servers"});
      return false;
    }
    IdentityFileResult loaded = loadOrCreateIdentity(identityPath_);
    if (!loaded.identity) {
      print({"error: " + loaded.error});
      return false;
    }
    if (loaded.created) print({"made a new identity key in " + identityPath_});
    std::string error;
    known_ = KnownServers::load(knownPath_, error);
    if (!known_) {
      print({"error: " + error});
      return false;
    }
    // client_ takes ownership of the loaded identity here, after both files have loaded, so a file
    // error never leaves a half-built client.
    client_.emplace(std::move(*loaded.identity));
    if (!client_->open("", 0)) {
      print({"error: cannot open a socket: " + client_->lastError()});
      return false;
    }
    return true;
  }

  bool connectAndSignIn() {
    // The HOST:PORT text that keys this server in the known-servers file.
    const std::string server = hostPortKey(options_.server);
    const std::optional<Endpoint> endpoint =
        resolveEndpoint(options_.server.host, options_.server.port);
    if (!endpoint) {
      print({"error: cannot resolve " + options_.server.host});
      return false;
    }
    const std::optional<Bytes> remembered = known_->find(server);
    // The remembered key, if any, is passed to connect; with none, the key the server presents is
    // stored below after a successful connect.
    const ConnectResult result = client_->connect(*endpoint, options_.timeoutMs, remembered);
    if (!result.ok) {
      // After a failed connect to a remembered server, a separate probe asks which key it offers
      // now; only a validly signed key that differs leads to the changed-key warning, and a failed
      // probe or an equal key falls through to the plain error.
      if (remembered) {
        const std::optional<Bytes> offered = probeServerKey(*endpoint, options_.timeoutMs);
        if (offered && *offered != *remembered) {
          reportChangedKey(server, *remembered, *offered);
          return false;
        }
      }
      // A non-negative rejectCode marks a refusal sent by the server, whose reason goes through
      // displayText; a negative one marks a local failure with a local reason.
      if (result.rejectCode >= 0) {
        print({"error: the server refused the connection: " + displayText(result.reason)});
      } else {
        print({"error: cannot connect to " + server + ": " + result.reason});
      }
      return false;
    }
    // First visit: the key is accepted and stored, and a failed write only gives a warning, so the
    // session still goes on.
    if (!remembered) {
      const Bytes& key = client_->serverIdentityKey();
      print({"first visit to " + server + "; its key fingerprint is " + serverKeyFingerprint(key)});
      std::string error;
      if (known_->remember(server, key, error)) {
        print({"remembered it in " + knownPath_});
      } else {
        print({"warning: the key was not remembered: " + error});
      }
    }

    // Password and ticket are set only when given, so empty values never appear in clientinit.
    Command init("clientinit");
    init.set("name", options_.name);
    if (!options_.password.empty()) init.set("password", options_.password);
    if (!options_.ticket.empty()) init.set("ticket", options_.ticket);
    const std::optional<Command> reply = client_->signIn(init, options_.timeoutMs);
    if (!reply) {
      print({"error: no answer to the sign-in"});
      return false;
    }
    if (reply->name() != "welcome") {
      print({"error: sign-in refused: " + displayText(reply->getString("msg"))});
      return false;
    }
    print(view_.apply(*reply));
    // The channel and user lists follow the welcome; the summary waits for them.
    (void)client_->pumpUntil(
        [&] {
          for (const Command& command : client_->notifications()) {
            if (command.name() == "userlist") return true;
          }
          return false;
        },
        options_.timeoutMs);
    // Runs whether or not a userlist arrived, since the pumpUntil result is ignored; the predicate
    // only looks at the queue without taking anything, so drain prints everything in arrival
    // order.
    drain();
    return true;
  }

  // Shows both fingerprints side by side and names the file line to delete; the caller then
  // returns false without signing in.
  void reportChangedKey(const std::string& server, const Bytes& remembered, const Bytes& offered) {
    print(
        {"WARNING: the key of " + server + " is not the one remembered.",
         "remembered fingerprint: " + serverKeyFingerprint(remembered),
         "offered fingerprint:    " + serverKeyFingerprint(offered),
         "Somebody may be posing as this server, or its data was reset. Not signing in.",
         "If the change is expected, remove the line for " + server + " from " + knownPath_ + "."});
  }

  // True when the session goes on; `succeeded` tells whether the line did what it asked.
  bool runLine(const std::string& line, bool& succeeded) {
    InputAction action = parseInputLine(line, view_);
    succeeded = true;
    switch (action.kind) {
      case InputKind::Nothing:
        return true;
      case InputKind::Local:
        print(action.lines);
        return true;
      case InputKind::Error:
        // Relies on parseInputLine putting the message in the first line of every Error action.
        print({"error: " + action.lines.front()});
        succeeded = false;
        return true;
      case InputKind::Quit:
        // Quit is the only kind that ends the session, and it still counts as a success.
        client_->disconnect(action.request.getString("msg"));
        return false;
      case InputKind::SetStatus:
        succeeded = sendStatus(action.request);
        return true;
      case InputKind::Request:
        succeeded = sendRequest(action.request);
        return true;
    }
    return true;
  }

  bool sendRequest(const Command& request) {
    const std::optional<Command> reply = client_->request(request, options_.timeoutMs);
    bool emptyHistory = false;
    // The empty-history marker must be looked for before drain empties the queue; "no messages" is
    // printed only once the reply shows success.
    if (request.name() == "history") {
      for (const Command& command : client_->notifications()) {
        if (command.name() == "history" && command.getUint("count") == 0) emptyHistory = true;
      }
    }
    drain();
    if (!reply) {
      print({"error: no answer from the server"});
      return false;
    }
    // An id of 0 in the reply means success; any other id comes with the error text in msg.
    if (reply->getInt("id") != 0) {
      print({"error: " + displayText(reply->getString("msg"))});
      return false;
    }
    if (emptyHistory) print({"no messages"});
    return true;
  }

  // "setstatus" has no reply of its own; the broadcast of our own entry confirms it.
  bool sendStatus(const Command& request) {
    client_->send(request);
    // own is read before the wait so the predicate can recognise the broadcast about this client
    // among the others.
    const uint16_t own = client_->clid();
    const bool confirmed = client_->pumpUntil(
        [&] {
          for (const Command& command : client_->notifications()) {
            if (command.name() == "userupdated" && command.getUint("clid") == own) return true;
          }
          return false;
        },
        options_.timeoutMs);
    drain();
    if (!confirmed) print({"error: the server did not confirm the change"});
    return confirmed;
  }

  // Why the session cannot go on, or empty.
  std::string sessionOver() const {
    // The server's end of the session is checked before the connection state, so it is the reason
    // reported even when the link is also down.
    if (view_.sessionEnded()) return "the server ended the session";
    if (!client_->isConnected()) {
      const std::string reason = client_->closeReason();
      return "connection closed" + (reason.empty() ? std::string() : ": " + reason);
    }
    return {};
  }

  // Each line is echoed with "> " before it runs; a failed line does not stop the rest but makes
  // the exit status 1, and a quit line returns at once without the settle wait.
  int runExec() {
    bool allSucceeded = true;
    for (const std::string& line : options_.execLines) {
      if (stop_) return 1;
      if (const std::string over = sessionOver(); !over.empty()) {
        print({over});
        return 1;
      }
      print({"> " + displayText(line)});
      bool succeeded = true;
      const bool goOn = runLine(line, succeeded);
      allSucceeded = allSucceeded && succeeded;
      if (!goOn) return allSucceeded ? 0 : 1;
    }
    (void)client_->pumpUntil([&] { return stop_.load(); }, kExecSettleMs);
    // The settle wait before this drain ends early only on stop_, so the effects of the last line
    // get up to kExecSettleMs to arrive and be printed.
    drain();
    // A session that ended during the settle wait fails the run even if every line succeeded.
    if (const std::string over = sessionOver(); !over.empty()) {
      print({over});
      return 1;
    }
    client_->disconnect("left");
    // Drained again so anything queued while disconnecting is still printed.
    drain();
    return allSucceeded ? 0 : 1;
  }

  int runInteractive(int inputFd) {
    std::string pending;
    bool discarding = false;  // inside a line that was too long
    for (;;) {
      if (const std::string over = sessionOver(); !over.empty()) {
        drain();
        print({over});
        return 1;
      }
      if (stop_) {
        client_->disconnect("left");
        return 0;
      }
      pollfd input{inputFd, POLLIN, 0};
      // A zero timeout only checks whether input is ready; the actual wait is client_->poll below,
      // so a silent terminal never holds up network traffic.
      if (::poll(&input, 1, 0) > 0) {
        char buffer[4096];
        const ssize_t got = ::read(inputFd, buffer, sizeof buffer);
        // End of input or a real read error ends the session as if the user left, with status 0;
        // EINTR and EAGAIN simply try again on the next turn.
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
          client_->disconnect("left");
          return 0;
        }
        if (got > 0) pending.append(buffer, static_cast<size_t>(got));
        // Every complete line in pending runs in order; a trailing partial line stays until its
        // newline arrives.
        for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
          const std::string line = pending.substr(0, end);
          pending.erase(0, end + 1);
          // The piece up to the first newline after an over-long line is its tail, so it is
          // dropped instead of run.
          if (discarding) {
            discarding = false;
            continue;
          }
          bool succeeded = true;
          if (!runLine(line, succeeded)) return 0;
        }
        // Checked after splitting, so only an unfinished line can be over the limit; for example
        // 9000 bytes with no newline are dropped, and the rest of that line is skipped.
        if (pending.size() > kMaxInputLine) {
          print({"error: that line is too long and was not sent"});
          pending.clear();
          discarding = true;
        }
      }
      client_->poll(kPumpWaitMs);
      drain();
    }
  }

  const CliOptions& options_;
  std::FILE* out_;
  const std::atomic<bool>& stop_;
  std::string identityPath_;
  std::string knownPath_;
  // known_ and client_ stay empty until prepare fills them.
  std::optional<KnownServers> known_;
  std::optional<ChatClient> client_;
  ChatView view_;
};

}  // namespace

int runCliSession(const CliOptions& options, std::FILE* out, int inputFd,
                  const std::atomic<bool>& stop) {
  // A fresh CliSession per call, so no state carries over from one session to the next.
  CliSession session(options, out, stop);
  return session.run(inputFd);
}

}  // namespace sondaline
