/*
 * Tests reading an update manifest and comparing version numbers. parseManifest takes text that
 * starts with the word "manifest" followed by space-separated key=value pairs. It keeps version,
 * server_url and server_sha256, and ignores every other key. It returns nothing when the first
 * word differs. parseVersion reads up to three dot-separated numbers into a Version that compares
 * numerically.
 */
#include "update/manifest.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace sondaline {
namespace {

constexpr char kDigest[] = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

TEST(Manifest, ReadsTheThreeKeysOfAManifestAndNothingElse) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<Manifest> expected;
  };
  const std::string url = "https://updates.example/builds/sondalined";
  const Case cases[] = {
      {"plain", "manifest version=0.4.0 server_url=" + url + " server_sha256=" + kDigest,
       Manifest{"0.4.0", url, kDigest}},
      {"upper-case digest, escaped slashes, other keys and another order",
       "manifest server_sha256=9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08 "
       "notes=hello\\sthere server_url=https:\\/\\/updates.example\\/builds\\/sondalined "
       "version=0.4.0",
       Manifest{"0.4.0", url, kDigest}},
      {"missing keys are empty", "manifest version=1", Manifest{"1", "", ""}},
      {"nothing but the word", "manifest", Manifest{}},
      // Published with a line break, the break belongs to the digest and cannot match.
      {"trailing line break", std::string("manifest server_sha256=") + kDigest + "\n",
       Manifest{"", "", std::string(kDigest) + "\n"}},
      {"an error page", "<html><body>Not here</body></html>", std::nullopt},
      {"a byte-order mark", "\xEF\xBB\xBFmanifest version=0.4.0", std::nullopt},
      {"another word", "manifests version=0.4.0", std::nullopt},
      {"empty body", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parseManifest(c.text), c.expected);
  }
}

TEST(Manifest, ComparesVersionsAsNumbersWithMissingPiecesZero) {
  struct Case {
    const char* text;
    Version expected;
  };
  // Only the first three pieces count. A missing or non-numeric piece is 0, and a piece keeps its
  // leading number, so "2.0.0-rc1" gives 2.0.0 and "-1" gives -1.
  const Case cases[] = {
      {"0.3.0", {0, 3, 0}},     {"0.3", {0, 3, 0}},   {"0.3.0.9", {0, 3, 0}},
      {"0.10.0", {0, 10, 0}},   {"1", {1, 0, 0}},     {"", {0, 0, 0}},
      {"1..2", {1, 0, 2}},      {"x.2.y", {0, 2, 0}}, {"-1.0.0", {-1, 0, 0}},
      {"2.0.0-rc1", {2, 0, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseVersion(c.text), c.expected) << c.text;
  // The pieces are compared as numbers, not as text, so 0.10.0 is greater than 0.3.0.
  EXPECT_GT(parseVersion("0.10.0"), parseVersion("0.3.0"));
  EXPECT_GT(parseVersion("1"), parseVersion("0.99.99"));
}

}  // namespace
}  // namespace sondaline
