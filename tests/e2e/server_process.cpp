/*
 * Runs the server binary as a child process and drives it through its console, with helpers that
 * sign a client in and read the chat database. start launches the server with a data directory and
 * settings, then waits for the banner ending in the prompt. command, stop and kill each require a
 * running child. After stop, kill or a failed start, the output is kept in lastOutput_ so
 * failureText can still show it. signedInClient goes through open, connect, sign-in and a barrier
 * request, failing the test at the first step that does not succeed.
 */
#include "tests/e2e/server_process.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/text.h"
#include "storage/database.h"
#include "tests/support/free_port.h"

namespace sondaline::test {

namespace {

constexpr std::string_view kPrompt = "> ";
constexpr std::string_view kBannerEnd = "type 'help' for commands, 'stop' to shut down\n\n> ";

}  // namespace

bool ServerProcess::start(const std::string& dataDir, const std::vector<std::string>& settings,
                          uint16_t port) {
  // A server already running makes start return false and leaves that child untouched.
  if (child_) return false;
  // A free port was free a moment ago; another process may take it first, so try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // A caller's port is reused on each attempt; only port 0 draws a new free port, and a draw of
    // 0 skips the attempt.
    port_ = port != 0 ? port : freeUdpPort();
    if (port_ == 0) continue;
    // For settings {"require_steam=0"} the arguments end with "--set require_steam=0".
    std::vector<std::string> args = {"--data-dir", dataDir,  "--no-update",
                                     "--quiet",    "--port", std::to_string(port_)};
    for (const std::string& setting : settings) {
      args.push_back("--set");
      args.push_back(setting);
    }
    child_ = ChildProcess::start(SONDALINED_PATH, args);
    // A failure to spawn the process is not retried.
    if (!child_) return false;
    if (child_->waitForOutput(kBannerEnd, kProcessWait)) {
      endpoint_ = resolveEndpoint("127.0.0.1", port_).value_or(Endpoint{});
      return endpoint_.valid();
    }
    lastOutput_ = child_->output();
    child_.reset();  // kills and reaps it
  }
  return false;
}

std::string ServerProcess::command(std::string_view line) {
  if (!child_) return {};
  // Output is measured before the line is written, so the wait and the answer see only text after
  // this command; an earlier prompt would otherwise match at once.
  const size_t from = child_->output().size();
  if (!child_->writeInput(std::string(line) + "\n")) return {};
  if (!child_->waitForOutput(kPrompt, kProcessWait, from)) return {};
  std::string answer = child_->output().substr(from);
  // The answer ends with the prompt that was waited for, which is cut off; "ban #1 added ...\n> "
  // becomes "ban #1 added ...\n".
  answer.resize(answer.size() - kPrompt.size());
  return answer;
}

std::optional<int> ServerProcess::stop() {
  if (!child_) return std::nullopt;
  (void)child_->writeInput("stop\n");
  // The result is empty when the process is still alive after kProcessWait; the child is released
  // either way.
  std::optional<int> code = child_->waitForExit(kProcessWait);
  lastOutput_ = child_->output();
  child_.reset();
  return code;
}

void ServerProcess::kill() {
  if (!child_) return;
  child_->kill();
  (void)child_->waitForExit(kProcessWait);
  lastOutput_ = child_->output();
  child_.reset();
}

std::optional<int64_t> ServerProcess::residentKiB() const {
  return child_ ? child_->residentKiB() : std::nullopt;
}

std::string ServerProcess::failureText() const {
  return child_ ? child_->output() : lastOutput_;
}

std::unique_ptr<ChatClient> signedInClient(const Endpoint& server, const std::string& name,
                                           int lastByte, std::optional<Identity> identity,
                                           int64_t timeoutMs) {
  auto client = std::make_unique<ChatClient>(std::move(identity));
  // The source address is 127.0.0.<lastByte>, so clients with different bytes reach the server
  // from different addresses.
  if (!client->open("127.0.0." + std::to_string(lastByte))) {
    ADD_FAILURE() << "open: " << client->lastError();
    return nullptr;
  }
  const ConnectResult connected = client->connect(server, timeoutMs);
  if (!connected.ok) {
    ADD_FAILURE() << "connect of " << name << ": " << connected.reason;
    return nullptr;
  }
  Command init("clientinit");
  init.set("name", name);
  const std::optional<Command> welcome = client->signIn(init, timeoutMs);
  if (!welcome || welcome->name() != "welcome") {
    ADD_FAILURE() << "sign-in of " << name << ": " << (welcome ? welcome->toText() : "no answer");
    return nullptr;
  }
  // The reply to any request comes after everything sent before it on the same stream.
  if (!client->request(Command("barrier"), timeoutMs)) {
    ADD_FAILURE() << "no answer to the barrier request of " << name;
    return nullptr;
  }
  // Cleared so the caller sees only notifications that arrive after the barrier reply.
  client->notifications().clear();
  return client;
}

Command makeRequest(const std::string& name,
                    const std::vector<std::pair<std::string, std::string>>& fields) {
  Command request(name);
  for (const auto& [key, value] : fields) request.set(key, value);
  return request;
}

StoredChat readStoredChat(const std::string& databasePath) {
  StoredChat stored;
  Database db;
  // When the file cannot be opened, opened stays false and the other fields stay empty.
  if (!db.open(databasePath)) return stored;
  stored.opened = true;
  Statement check = db.prepare("PRAGMA integrity_check");
  while (check.step()) {
    // integrity_check can return several rows; they are joined with newlines, so a single "ok" row
    // means the check passed.
    if (!stored.integrity.empty()) stored.integrity += "\n";
    stored.integrity += check.columnText(0);
  }
  Statement bodies = db.prepare("SELECT body FROM messages ORDER BY id");
  while (bodies.step()) stored.bodies.push_back(bodies.columnText(0));
  return stored;
}

}  // namespace sondaline::test
