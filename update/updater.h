#pragma once

#include <string>
#include <vector>

#include "base/version.h"  // kProgramVersion: reported and compared against manifests

namespace sondaline {

enum class UpdateResult : int {
  UpToDate = 0,    // no newer version; text "up to date (<kProgramVersion>)"
  Downloaded = 1,  // the newer build is in place as executable + ".new"; text = its version
  Skipped = 2,     // the manifest could not be fetched; text "update check skipped: ..."
  Problem = 3,     // something the operator should see; text says what
};

// The update server base URL chosen at build time (SONDALINE_UPDATE_BASE_URL); the
// setting "update_url", when non-empty, replaces it.
[[nodiscard]] std::string defaultUpdateBaseUrl();

// Fetches baseUrl + "/sondaline/manifest.txt", and when it names a newer version,
// downloads the build, checks its SHA-256 and writes it (mode 0755) next to the
// running executable as ".new". `text` is replaced by the message for the operator.
// Plain "http://" URLs for the manifest or the build are refused (Problem).
[[nodiscard]] UpdateResult checkForUpdate(const std::string& baseUrl, std::string& text);
// The same with the executable's path given; for tests and tools.
[[nodiscard]] UpdateResult checkForUpdate(const std::string& baseUrl, const std::string& executable,
                                          std::string& text);

// The arguments a restarted process gets: "--no-update" followed by every argument
// this process received after the program name, unchanged.
[[nodiscard]] std::vector<std::string> restartArguments(int argc, const char* const* argv);

// Moves the running executable to ".old", moves ".new" in its place and replaces this
// process with the new build, run with `arguments` (see restartArguments): on POSIX
// the same process id, terminal and standard streams; on Windows a new process, and
// this one exits with code 0. Standard output is flushed first. Returns
// only when the swap or the start fails; after a failed start the previous build is
// put back, so the files are as before the call.
void applyUpdate(const std::vector<std::string>& arguments);
void applyUpdate(const std::string& executable, const std::vector<std::string>& arguments);

// Deletes executable + ".old" left by an earlier update; failure is ignored.
void removeOldExecutable();
void removeOldExecutable(const std::string& executable);

}  // namespace sondaline
