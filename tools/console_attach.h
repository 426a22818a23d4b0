#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace sondaline {

// sondaline-cli --console: attaches to the operator console of the server that runs on
// `dataDir` and runs the exec lines, or without them every line read from `in` (with a
// "> " prompt before each when `prompt`). Each reply is written to `out` exactly as the
// server's terminal prints it. A line of "stop", "quit" or "exit" ends the run after its
// reply, as at the terminal. Failures to attach or a lost connection are reported on
// `err`. Returns 0 when every line succeeded, 1 otherwise.
[[nodiscard]] int runConsoleAttach(const std::string& dataDir,
                                   const std::vector<std::string>& execLines, std::FILE* in,
                                   std::FILE* out, std::FILE* err, bool prompt);

}  // namespace sondaline
