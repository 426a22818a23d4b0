#pragma once

#include <string>
#include <string_view>

namespace sondaline {

class Server;

// The result of one console line. A non-empty text is printed followed by a line
// feed, after "error: " when ok is false; an empty text prints nothing.
struct ConsoleReply {
  bool ok = true;
  std::string text;
};

// The operator's command language on standard input. Holds no state between lines.
class Console {
 public:
  // `server` must outlive the console.
  explicit Console(Server& server) : server_(server) {}

  // Runs one line as typed (untrimmed). Takes the server lock (Server::withLock) for
  // the command; commands that hash a password hash first and take it afterwards. A
  // blank line does nothing. Safe to call from several threads at once.
  [[nodiscard]] ConsoleReply execute(std::string_view line);

  // The text "help" prints.
  [[nodiscard]] static std::string_view helpText();

 private:
  Server& server_;
};

}  // namespace sondaline
