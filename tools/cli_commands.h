#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/command.h"
#include "tools/chat_view.h"

namespace sondaline {

enum class InputKind {
  Nothing,    // a blank line
  Request,    // send `request` and wait for its "error" reply
  SetStatus,  // send `request` ("setstatus"); the server answers with "userupdated" only
  Local,      // print `lines`; nothing is sent
  Quit,       // leave, sending `request` ("disconnect")
  Error,      // print `lines` (why the line was refused); nothing is sent
};

struct InputAction {
  InputKind kind = InputKind::Nothing;
  Command request = Command();
  std::vector<std::string> lines;
};

// Turns one typed line into what to do. Users and channels are looked up by name in
// `view`, so an unknown name is refused here without asking the server.
[[nodiscard]] InputAction parseInputLine(std::string_view line, const ChatView& view);

}  // namespace sondaline
