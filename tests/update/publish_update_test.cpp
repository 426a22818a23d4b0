// scripts/publish-update.sh writes what the self-update reads.

#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/update/test_server.h"
#include "update/manifest.h"

namespace sondaline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// SONDALINE_SOURCE_DIR is pasted in at compile time, so the test runs the script from the source
// tree.
constexpr const char* kScript = SONDALINE_SOURCE_DIR "/scripts/publish-update.sh";

// Returns the exit code, or nullopt when the child cannot start or does not exit within 30
// seconds. Output is filled even after a timeout, but is left untouched when the start fails.
std::optional<int> runScript(const std::vector<std::string>& arguments, std::string& output) {
  auto child = test::ChildProcess::start(kScript, arguments);
  if (!child) return std::nullopt;
  const std::optional<int> code = child->waitForExit(30s);
  output = child->output();
  return code;
}

// Hex SHA-256 of the exact bytes given. The manifest's server_sha256 is compared against this.
std::string sha256Hex(const std::string& bytes) {
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  return hexEncode(digest);
}

TEST(PublishUpdate, WritesAManifestThatReadsBackToTheBuildAndItsDigest) {
  const test::TempDir tmp;
  const fs::path dir = tmp.path();
  // Bytes that need escaping in command text or in a URL.
  const char raw[] =
      "\x7f"
      "ELF build\0with a zero\n";
  // sizeof raw - 1 drops only the array's own terminator, so the zero byte inside the build is
  // kept.
  const std::string build(raw, sizeof raw - 1);
  writeFile(dir / "in" / "sondalined 0.4+x", build);
  // The expected URL shows the base kept exactly as given, followed directly by
  // "sondaline/builds/<version>/". Only the file name is percent-escaped: the space becomes %20
  // and the plus becomes %2B.
  const std::string base = "https://updates.example/a path|with\\odd bytes/";
  std::string output;
  ASSERT_EQ(
      runScript({(dir / "in" / "sondalined 0.4+x").string(), "0.4.0", base, (dir / "out").string()},
                output),
      0)
      << output;

  const std::string text = readFile(dir / "out" / "sondaline" / "manifest.txt");
  EXPECT_FALSE(text.ends_with("\n")) << "a line break would become part of the digest";
  const std::optional<Manifest> manifest = parseManifest(text);
  ASSERT_TRUE(manifest) << text;
  EXPECT_EQ(manifest->version, "0.4.0");
  EXPECT_EQ(manifest->serverUrl,
            "https://updates.example/a path|with\\odd bytes/sondaline/builds/0.4.0/"
            "sondalined%200.4%2Bx");
  // The digest must cover every written byte, the embedded zero included.
  EXPECT_EQ(manifest->serverSha256, sha256Hex(build));
  // The file lies where the URL points, relative to the base.
  EXPECT_EQ(readFile(dir / "out" / "sondaline" / "builds" / "0.4.0" / "sondalined 0.4+x"), build);
}

TEST(PublishUpdate, RefusesWhatTheUpdateCouldNotUse) {
  const test::TempDir tmp;
  const fs::path dir = tmp.path();
  writeFile(dir / "build", "x");
  const std::string file = (dir / "build").string();
  const std::string out = (dir / "out").string();
  // Each case must exit with code 2. The cases are a plain http base, a two-part version, a
  // version with a space, a build file that does not exist, and a missing output argument.
  const std::vector<std::string> cases[] = {
      {file, "0.4.0", "http://updates.example", out},  // the update refuses plain http
      {file, "0.4", "https://updates.example", out},
      {file, "0.4.0 beta", "https://updates.example", out},
      {(dir / "missing").string(), "0.4.0", "https://updates.example", out},
      {file, "0.4.0", "https://updates.example"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    std::string output;
    EXPECT_EQ(runScript(arguments, output), 2) << output;
    // Every case shares one output directory, so this is checked after each run. A refused run
    // must leave no manifest behind.
    EXPECT_FALSE(fs::exists(dir / "out" / "sondaline" / "manifest.txt"));
  }
}

}  // namespace
}  // namespace sondaline
