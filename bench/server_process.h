#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sondaline {

// A temporary folder, removed with its contents when this goes away.
class TemporaryFolder {
 public:
  TemporaryFolder();
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  // Ends with "/"; empty when it could not be made.
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A sondalined started by the bench, with pipes on its console. Stopped (console
// "stop", then SIGTERM, then SIGKILL) and reaped when this goes away.
class ServerProcess {
 public:
  // Starts `program` with --data-dir, --port, --bind 127.0.0.1, --quiet, --no-update
  // and one --set per setting, and waits up to `timeoutMs` for its banner. Null with
  // `error` set when it does not start.
  [[nodiscard]] static std::unique_ptr<ServerProcess> start(
      const std::string& program, const std::string& dataDir, uint16_t port,
      const std::vector<std::pair<std::string, std::string>>& settings, int timeoutMs,
      std::string& error);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // Types one console line and waits for output holding `expect` after it. The output
  // seen meanwhile is returned in `seen`.
  [[nodiscard]] bool console(std::string_view line, std::string_view expect, int timeoutMs,
                             std::string& seen);
  // Asks it to stop and waits; escalates to signals. True if it ended.
  bool stop(int timeoutMs);

 private:
  ServerProcess(pid_t pid, int input, int output) : pid_(pid), input_(input), output_(output) {}
  // Reads what is waiting within `waitMs`; false once the output has ended.
  bool readOutput(int waitMs);
  bool waitForOutput(std::string_view text, size_t from, int timeoutMs);
  bool waitForExit(int timeoutMs);

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool exited_ = false;
  std::string seen_;
};

}  // namespace sondaline
