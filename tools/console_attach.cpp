/*
 * Sends lines to a server's operator console through ControlClient: each line is exchanged, its
 * shown reply is copied to out, and the run stops at the first failed exchange or after a stop
 * word. The exit status combines every reply's ok flag with any exchange failure.
 */
#include "tools/console_attach.h"

#include <cstdlib>

#include "base/text.h"
#include "control/control_client.h"

namespace sondaline {

namespace {

bool isStopWord(const std::string& line) {
  // Case and blanks around the word are ignored, so " Quit " also counts.
  const std::string word = toLowerAscii(trimBlanks(line));
  return word == "stop" || word == "quit" || word == "exit";
}

// One line read from `in` without its "\n"; false at the end of input.
bool readLine(std::FILE* in, std::string& line) {
  char* buffer = nullptr;
  size_t capacity = 0;
  // getline allocates the buffer itself; it is freed below whether or not a line was read.
  const ssize_t length = ::getline(&buffer, &capacity, in);
  if (length >= 0) {
    line.assign(buffer, static_cast<size_t>(length));
    if (!line.empty() && line.back() == '\n') line.pop_back();
  }
  std::free(buffer);
  return length >= 0;
}

}  // namespace

int runConsoleAttach(const std::string& dataDir, const std::vector<std::string>& execLines,
                     std::FILE* in, std::FILE* out, std::FILE* err, bool prompt) {
  ControlClient console;
  std::string error;
  if (!console.connect(dataDir, error)) {
    std::fprintf(err, "sondaline-cli: %s\n", error.c_str());
    return 1;
  }
  bool allOk = true;
  // False when the console can take no more lines.
  const auto run = [&](const std::string& line) {
    ReceivedReply reply;
    if (!console.exchange(line, reply, error)) {
      std::fprintf(err, "sondaline-cli: %s\n", error.c_str());
      allOk = false;
      return false;
    }
    std::fwrite(reply.shown.data(), 1, reply.shown.size(), out);
    std::fflush(out);
    allOk = allOk && reply.ok;
    // The stop word is tested only after its reply is shown, so the server still gets to handle
    // it.
    return !isStopWord(line);
  };

  if (!execLines.empty()) {
    for (const std::string& line : execLines) {
      if (!run(line)) break;
    }
    return allOk ? 0 : 1;
  }
  std::string line;
  for (;;) {
    if (prompt) {
      std::fputs("> ", out);
      std::fflush(out);
    }
    if (!readLine(in, line)) break;
    if (!run(line)) break;
  }
  return allOk ? 0 : 1;
}

}  // namespace sondaline
