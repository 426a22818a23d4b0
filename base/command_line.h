#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sondaline {

// One argument quoted for a Windows command line, so that the C runtime's parser of
// the started program gives it back unchanged: inside double quotes, a double quote is
// escaped with a backslash, and backslashes are doubled only where a double quote
// follows them (so a folder "C:\data\" keeps its final backslash).
[[nodiscard]] std::string quoteCommandLineArgument(std::string_view argument);
// The program and its arguments, each quoted and separated by one blank.
[[nodiscard]] std::string buildCommandLine(std::string_view program,
                                           const std::vector<std::string>& arguments);

}  // namespace sondaline
