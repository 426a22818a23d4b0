#pragma once

#include <gtest/gtest.h>

#include <string>

namespace sondaline::test {

// Files have POSIX modes (0600 and the like); on Windows access lists take their place.
#ifdef _WIN32
inline constexpr bool kHasFileModes = false;
#else
inline constexpr bool kHasFileModes = true;
#endif

// True when the test binary runs under Wine rather than on Windows itself.
[[nodiscard]] bool underWine();

// True when only the file's owner may use it: mode 0600 (0700 for a directory) on
// POSIX; on Windows a protected access list whose entries all name the current user.
[[nodiscard]] bool isOwnerOnly(const std::string& path);

}  // namespace sondaline::test

// Ends the current test as skipped under Wine, saying why. For what Wine does not
// emulate; the test still runs on Linux and on Windows itself.
#define SONDALINE_SKIP_UNDER_WINE(reason) \
  if (::sondaline::test::underWine()) GTEST_SKIP() << "not under Wine: " << (reason)
