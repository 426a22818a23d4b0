#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "app/line_reader.h"

namespace sondaline {

// The answer to one console line: printed as is when ok, after "error: " when not.
struct LineReply {
  bool ok = true;
  std::string text;
};

struct ConsoleLoopHooks {
  std::function<bool()> serverRunning;                    // read without any lock
  std::function<LineReply(const std::string&)> dispatch;  // gets each line untrimmed
};

enum class ConsoleEnd {
  StopWord,       // a line of "stop", "quit" or "exit"
  Signalled,      // the stop flag was set
  ServerStopped,  // the server stopped running by itself or through a command
  InputClosed,    // input ended first; returned once the server stopped or a signal came
};

// Prompts with "> ", hands each line to hooks.dispatch and prints its reply, until a
// stop word, the stop flag, the server stopping or the end of input. After the end of
// input it says so once and then checks both flags every closedPollInterval. The
// caller shuts down afterwards.
ConsoleEnd runConsoleLoop(
    LineReader& input, std::FILE* out, const std::atomic<bool>& stopFlag,
    const ConsoleLoopHooks& hooks,
    std::chrono::milliseconds closedPollInterval = std::chrono::milliseconds(200));

}  // namespace sondaline
