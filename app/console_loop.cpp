#include "app/console_loop.h"

#include <thread>

#include "base/text.h"

namespace sondaline {

namespace {

bool isStopWord(const std::string& line) {
  const std::string word = toLowerAscii(trimBlanks(line));
  return word == "stop" || word == "quit" || word == "exit";
}

}  // namespace

ConsoleEnd runConsoleLoop(LineReader& input, std::FILE* out, const std::atomic<bool>& stopFlag,
                          const ConsoleLoopHooks& hooks,
                          std::chrono::milliseconds closedPollInterval) {
  // Stops the wait for input too: a server that stopped on "stop now" must not
  // leave the process waiting for another line.
  const auto shouldLeave = [&] { return stopFlag.load() || !hooks.serverRunning(); };
  std::string line;
  bool inputClosed = false;
  while (!shouldLeave()) {
    std::fputs("> ", out);
    std::fflush(out);
    const LineReader::Status status = input.readLine(line, shouldLeave);
    if (status == LineReader::Status::Closed) {
      inputClosed = true;
      break;
    }
    if (status == LineReader::Status::Interrupted) break;
    if (status == LineReader::Status::TooLong) {
      std::fprintf(out, "error: line too long (the limit is %zu bytes)\n", input.maxLineBytes());
      continue;
    }
    const LineReply reply = hooks.dispatch(line);
    if (!reply.text.empty()) {
      // Written by length: a reply may quote a line that holds a zero byte.
      std::fputs(reply.ok ? "" : "error: ", out);
      std::fwrite(reply.text.data(), 1, reply.text.size(), out);
      std::fputc('\n', out);
    }
    if (stopFlag.load()) return ConsoleEnd::Signalled;
    if (isStopWord(line)) return ConsoleEnd::StopWord;
  }
  if (stopFlag.load()) return ConsoleEnd::Signalled;
  if (!inputClosed) return ConsoleEnd::ServerStopped;

  std::fputs("\nconsole closed, server still running. Ctrl+C to stop.\n", out);
  std::fflush(out);
  while (hooks.serverRunning() && !stopFlag.load()) {
    std::this_thread::sleep_for(closedPollInterval);
  }
  return ConsoleEnd::InputClosed;
}

}  // namespace sondaline
