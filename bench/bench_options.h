#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sondaline {

struct BenchOptions {
  std::string serverProgram;  // spawn this sondalined (default: the build's)
  std::string attachHost;     // or use a running server on loopback
  uint16_t attachPort = 0;
  pid_t attachPid = 0;   // its process, for CPU and memory figures
  std::string password;  // server password the bench clients sign in with
  int clients = 200;
  int channels = 10;
  int speakers = 20;
  int seconds = 10;
  double chatPerSecond = 0;
  bool wrongPasswordPhase = true;
  bool saturate = false;
  bool pinCpus = true;
  int saturateSeconds = 3;
  uint64_t floorDatagrams = 200000;
  int rampLimitSeconds = 600;
  std::string latencyLog;  // file for the main run's latency samples
  // Interleaved floor / server windows for the ratio (0: none) and each server
  // window's length.
  int ratioPairs = 5;
  int ratioSeconds = 2;
  // Attack mode: the attacks to run, in attackNames() order; empty runs the load
  // benchmark instead.
  std::vector<std::string> attacks;
  int attackSeconds = 4;
  int64_t historyMessages = 1000000;  // stored before the history-pages attack
  int lockSeconds = 10;               // db-lock holds the write lock this long
  int hostileConnections = 90;        // reassembly
};

// Every attack the bench knows, in the order they run.
[[nodiscard]] const std::vector<std::string>& attackNames();

enum class BenchParseOutcome { Run, ShowHelp, Error };

struct ParsedBench {
  BenchParseOutcome outcome = BenchParseOutcome::Error;
  BenchOptions options;
  std::string error;
};

// Reads the arguments after the program name; `defaultServer` is the sondalined used
// when neither --server nor --attach is given.
[[nodiscard]] ParsedBench parseBenchArguments(const std::vector<std::string>& arguments,
                                              const std::string& defaultServer);
[[nodiscard]] std::string benchHelpText();

}  // namespace sondaline
