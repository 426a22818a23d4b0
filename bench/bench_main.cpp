#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/executable_path.h"
#include "bench/attack_run.h"
#include "bench/bench_options.h"
#include "bench/bench_run.h"
#include "crypto/sodium_init.h"
#include "protocol/udp_socket.h"

int main(int argc, char** argv) {
  using namespace sondaline;
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  const ParsedBench parsed = parseBenchArguments(arguments, executableDir() + "../app/sondalined");
  if (parsed.outcome == BenchParseOutcome::ShowHelp) {
    std::fputs(benchHelpText().c_str(), stdout);
    return 0;
  }
  if (parsed.outcome == BenchParseOutcome::Error) {
    std::fprintf(stderr, "sondaline-bench: %s\nTry 'sondaline-bench --help'.\n",
                 parsed.error.c_str());
    return 2;
  }
  // Writing to the console of a server that already ended must not end the bench.
  signal(SIGPIPE, SIG_IGN);
  if (!sodiumReady() || !netStart()) {
    std::fprintf(stderr, "sondaline-bench: cannot start libsodium or networking\n");
    return 1;
  }
  const int status = parsed.options.attacks.empty() ? runBench(parsed.options, stdout)
                                                    : runAttacks(parsed.options, stdout);
  netStop();
  return status;
}
