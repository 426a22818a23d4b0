#pragma once

namespace sondaline {

// The whole life of sondalined: options, start-up, console loop, shutdown. Returns
// the exit code. The arguments are UTF-8, argv[0] being the program name; the
// platform's entry point (entry_*.cpp) provides them.
int runSondalined(int argc, const char* const* argv);

}  // namespace sondaline
