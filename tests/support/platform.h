#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <optional>
#include <string>

namespace sondaline::test {

// Files have POSIX modes (0600 and the like); on Windows access lists take their place.
#ifdef _WIN32
inline constexpr bool kHasFileModes = false;
#else
inline constexpr bool kHasFileModes = true;
#endif

// SIGHUP, which asks the server to reopen its log. Windows has none (the log is rotated
// there by restarting the server): -1.
#ifdef _WIN32
inline constexpr int kHangupSignal = -1;
#else
inline constexpr int kHangupSignal = SIGHUP;
#endif

// True when the test binary runs under Wine rather than on Windows itself.
[[nodiscard]] bool underWine();

// True when only the file's owner may use it: mode 0600 (0700 for a directory) on
// POSIX; on Windows a protected access list whose entries all name the current user.
[[nodiscard]] bool isOwnerOnly(const std::string& path);

// Runs `body` in a child process as another user (nobody) and gives the child's exit
// code, `body`'s result (0-255). Nothing when that is not possible: POSIX needs root,
// and Windows has no fork (acting as another user there needs that user's password).
[[nodiscard]] std::optional<int> runAsAnotherUser(const std::function<int()>& body);

}  // namespace sondaline::test

// Ends the current test as skipped under Wine, saying why. For what Wine does not
// emulate; the test still runs on Linux and on Windows itself.
#define SONDALINE_SKIP_UNDER_WINE(reason) \
  if (::sondaline::test::underWine()) GTEST_SKIP() << "not under Wine: " << (reason)
