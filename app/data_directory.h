#pragma once

#include <string>

namespace sondaline {

// Creates `path` and any missing parents. Directories created here are owner-only
// (0700): the data directory holds the server's secret key. Existing directories keep
// their mode. An empty path means the current directory. Returns false if the path
// is not a directory afterwards.
[[nodiscard]] bool createDataDirectory(const std::string& path);

}  // namespace sondaline
