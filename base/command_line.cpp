#include "base/command_line.h"

namespace sondaline {

std::string quoteCommandLineArgument(std::string_view argument) {
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote itself escaped.
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  // ... and so are the ones before the closing quote.
  quoted.append(backslashes * 2, '\\');
  quoted += '"';
  return quoted;
}

std::string buildCommandLine(std::string_view program, const std::vector<std::string>& arguments) {
  std::string line = quoteCommandLineArgument(program);
  for (const std::string& argument : arguments) {
    line += ' ';
    line += quoteCommandLineArgument(argument);
  }
  return line;
}

}  // namespace sondaline
