#pragma once

#include <cstdio>

#include "bench/bench_options.h"

namespace sondaline {

// Runs every phase the options ask for and prints progress and the result table to
// `out`. Returns the exit status: 0 when all clients signed in and every run
// completed, 1 otherwise.
[[nodiscard]] int runBench(const BenchOptions& options, std::FILE* out);

}  // namespace sondaline
