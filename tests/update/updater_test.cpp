/*
 * Exercises checkForUpdate, applyUpdate, restartArguments and removeOldExecutable.
 * CheckForUpdateTest serves a small shell-script build at builds/server and writes each manifest
 * to sondaline/manifest.txt under the served root. Each case then checks the UpdateResult, the
 * message text, and whether "<exe>.new" appeared with mode 0755. ApplyUpdateTest places an old
 * build at a temporary "sondalined" and runs the swap in a forked child, because a successful
 * applyUpdate replaces the calling process image. The "up to date (0.3.0)" texts show the version
 * compared against is 0.3.0.
 */
#include "update/updater.h"

#include <sodium.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <functional>

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/text.h"
#include "protocol/command.h"
#include "tests/update/test_server.h"

namespace sondaline {
namespace {

namespace fs = std::filesystem;

std::string sha256Hex(std::string_view text) {
  uint8_t digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return hexEncode(digest);
}

// Used to show that the digest comparison ignores the case of hex letters.
std::string upperAscii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// Runs `body` in a child process and returns its exit code (-1 when it did not exit).
int inChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // The child leaves through _exit with the body's return value, so it skips the test framework's
  // exit handlers inherited through fork.
  if (pid == 0) ::_exit(body());
  int status = 0;
  // Gives -1 when fork or waitpid fails, or when the child ended by a signal rather than by
  // exiting.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class CheckForUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server().running());
    // Written again before every test, so each test starts from the same build bytes.
    server().put("builds/server", build_);
    exe_ = dir_ / "sondalined";
  }
  static TestServer& server() { return TestServer::shared(); }
  std::string buildUrl() const { return server().httpsUrl() + "/builds/server"; }
  std::string manifest(std::string_view version) const {
    // %.*s with an explicit length formats a string_view that need not end in a zero byte.
    return formatText("manifest version=%.*s server_url=%s server_sha256=%s",
                      static_cast<int>(version.size()), version.data(), buildUrl().c_str(),
                      sha256Hex(build_).c_str());
  }
  UpdateResult check(std::string_view manifestText, std::string& text) const {
    server().put("sondaline/manifest.txt", manifestText);
    // Only the bare HTTPS base is passed. The later http case's message shows checkForUpdate
    // appending "/sondaline/manifest.txt" itself.
    return checkForUpdate(server().httpsUrl(), exe_.string(), text);
  }

  const std::string build_ = "#!/bin/sh\necho new build\n";
  const test::TempDir tmp_;
  const fs::path dir_{tmp_.path()};
  fs::path exe_;
};

TEST_F(CheckForUpdateTest, ComparesVersionsNumericallyAndInstallsOnlyNewerBuilds) {
  struct Case {
    std::string manifest;
    UpdateResult result;
    std::string text;
  };
  const std::string digest = sha256Hex(build_);
  const Case cases[] = {
      {manifest("0.3.0"), UpdateResult::UpToDate, "up to date (0.3.0)"},
      {manifest("0.3"), UpdateResult::UpToDate, "up to date (0.3.0)"},
      {manifest("0.3.0.9"), UpdateResult::UpToDate, "up to date (0.3.0)"},
      {manifest("0.2.99"), UpdateResult::UpToDate, "up to date (0.3.0)"},
      {"manifest server_url=" + buildUrl() + " server_sha256=" + digest, UpdateResult::UpToDate,
       "up to date (0.3.0)"},
      {manifest("0.10.0"), UpdateResult::Downloaded, "0.10.0"},
      {manifest("1"), UpdateResult::Downloaded, "1"},
      {manifest("0.3.1"), UpdateResult::Downloaded, "0.3.1"},
      {"manifest version=0.4.0 server_url=" + buildUrl() + " server_sha256=" + upperAscii(digest),
       UpdateResult::Downloaded, "0.4.0"},
      // Slashes may travel escaped; redirects to the build are followed.
      {"manifest version=0.4.0 server_url=" +
           escapeValue(server().httpsUrl() + "/hop/2/builds/server") + " server_sha256=" + digest,
       UpdateResult::Downloaded, "0.4.0"},
  };
  for (const Case& c : cases) {
    // Clears the previous case's download, so Downloaded cases check a fresh file and the other
    // cases check that none appeared.
    fs::remove(exe_.string() + ".new");
    // Seeding "stale" proves the text is overwritten for every result.
    std::string text = "stale";
    EXPECT_EQ(check(c.manifest, text), c.result) << c.manifest;
    EXPECT_EQ(text, c.text) << c.manifest;
    const fs::path installed = exe_.string() + ".new";
    if (c.result != UpdateResult::Downloaded) {
      EXPECT_FALSE(fs::exists(installed)) << c.manifest;
      continue;
    }
    EXPECT_EQ(readFile(installed), build_) << c.manifest;
    struct stat info {};
    ASSERT_EQ(::stat(installed.c_str(), &info), 0);
    // The mask keeps the setuid, setgid and sticky bits along with the permissions, so the mode
    // must be exactly 0755.
    EXPECT_EQ(info.st_mode & 07777, 0755u) << c.manifest;
  }
}

TEST_F(CheckForUpdateTest, RefusesBadManifestsAndBuildsWithoutWritingAnything) {
  struct Case {
    std::string manifest;
    std::string text;
  };
  const std::string digest = sha256Hex(build_);
  const std::string plainBuild = server().httpUrl() + "/builds/server";
  // A trailing line break becomes part of the digest value, so that case fails at the hash check
  // rather than the parse.
  const Case cases[] = {
      {"<html><body>Not here</body></html>", "update manifest is malformed"},
      {"\xEF\xBB\xBF" + manifest("0.4.0"), "update manifest is malformed"},
      {manifest("0.4.0") + "\n", "downloaded file does not match the manifest hash"},
      {"manifest version=0.4.0 server_url=" + buildUrl() + " server_sha256=" + sha256Hex("other"),
       "downloaded file does not match the manifest hash"},
      {"manifest version=0.4.0 server_url=" + buildUrl(), "manifest carries no server build"},
      {"manifest version=0.4.0 server_sha256=" + digest, "manifest carries no server build"},
      {"manifest version=0.4.0 server_url=" + server().httpsUrl() +
           "/missing server_sha256=" + digest,
       "download failed: http status 404"},
      // The manifest is unsigned: without TLS nothing vouches for the build.
      {"manifest version=0.4.0 server_url=" + plainBuild + " server_sha256=" + digest,
       "server build url must use https: " + plainBuild},
  };
  for (const Case& c : cases) {
    std::string text;
    EXPECT_EQ(check(c.manifest, text), UpdateResult::Problem) << c.manifest;
    EXPECT_EQ(text, c.text) << c.manifest;
    // No refusal may leave a partial or complete .new file.
    EXPECT_FALSE(fs::exists(exe_.string() + ".new")) << c.manifest;
  }
}

TEST_F(CheckForUpdateTest, ManifestFetchFailuresSkipTheCheckButPlainHttpIsRefused) {
  // Bound but not listening, so a connection is refused; libcurl reports that as code 7, which the
  // skipped text carries.
  const SilentPort closed(false);
  struct Case {
    std::string base;
    UpdateResult result;
    std::string text;
  };
  // Failures while fetching the manifest only skip the check, but an http base is a Problem
  // because the manifest could not be trusted.
  const Case cases[] = {
      {server().httpsUrl() + "/elsewhere", UpdateResult::Skipped,
       "update check skipped: http status 404"},
      {"https://127.0.0.1:" + std::to_string(closed.port()), UpdateResult::Skipped,
       "update check skipped: request failed (7)"},
      {server().httpUrl(), UpdateResult::Problem,
       "update server url must use https: " + server().httpUrl() + "/sondaline/manifest.txt"},
  };
  server().put("sondaline/manifest.txt", manifest("0.4.0"));
  for (const Case& c : cases) {
    std::string text;
    EXPECT_EQ(checkForUpdate(c.base, exe_.string(), text), c.result) << c.base;
    EXPECT_EQ(text, c.text) << c.base;
  }
  EXPECT_FALSE(fs::exists(exe_.string() + ".new"));
}

TEST_F(CheckForUpdateTest, BaseUrlWithATrailingSlashFindsTheManifest) {
  server().put("sondaline/manifest.txt", manifest("0.4.0"));
  std::string text;
  EXPECT_EQ(checkForUpdate(server().httpsUrl() + "/", exe_.string(), text),
            UpdateResult::Downloaded)
      << text;
}

// Directory permissions do not stop root, so these use places nobody can create a file.
TEST_F(CheckForUpdateTest, UnwritableProgramDirectoryIsReported) {
  // A directory named sondalined.new blocks creating the file even for root. The other executable
  // lives in a directory that does not exist.
  fs::create_directories(dir_ / "blocked" / "sondalined.new");
  const fs::path executables[] = {dir_ / "missing-dir" / "sondalined",
                                  dir_ / "blocked" / "sondalined"};
  for (const fs::path& exe : executables) {
    server().put("sondaline/manifest.txt", manifest("0.4.0"));
    std::string text;
    EXPECT_EQ(checkForUpdate(server().httpsUrl(), exe.string(), text), UpdateResult::Problem);
    EXPECT_EQ(text, "cannot write next to the executable") << exe;
  }
}

TEST_F(CheckForUpdateTest, BuildCutShortOnDiskIsReportedAndRemoved) {
  server().put("sondaline/manifest.txt", manifest("0.4.0"));
  const std::string exe = exe_.string();
  // A file size limit below the build makes the write fail part-way, like a full disk.
  const int code = inChild([&] {
    const rlimit limit{8, 8};
    std::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
    std::string text;
    if (checkForUpdate(server().httpsUrl(), exe, text) != UpdateResult::Problem) return 11;
    if (text != "cannot write next to the executable") return 12;
    return 0;
  });
  EXPECT_EQ(code, 0);
  // Checked in the parent after the child exits: the cut-short .new must have been removed.
  EXPECT_FALSE(fs::exists(exe + ".new"));
}

class ApplyUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = (dir_ / "sondalined").string();
    writeFile(exe_, "old build");
  }
  const test::TempDir tmp_;
  const fs::path dir_{tmp_.path()};
  std::string exe_;
};

TEST_F(ApplyUpdateTest, SwapsBuildsAndBecomesTheNewBuildWithTheSameArguments) {
  const fs::path record = dir_ / "record";
  // The script writes its process id and then each argument on its own line. This lets the parent
  // check that the pid was kept across exec and that the arguments were passed in order.
  const std::string newBuild =
      "#!/bin/sh\nprintf '%s\\n' \"$$\" \"$@\" > '" + record.string() + "'\n";
  writeFile(exe_ + ".new", newBuild);
  fs::permissions(exe_ + ".new", fs::perms(0755));
  // A leftover .old must be replaced by the build being swapped out.
  writeFile(exe_ + ".old", "left by an earlier update");

  const char* const argv[] = {"sondalined", "--port", "1000", "--set", "motd=a \"b\" c"};
  // Forked because a successful applyUpdate becomes the new build and never returns. Exit code 21
  // flags a return, while 0 comes from the script finishing.
  pid_t child = ::fork();
  if (child == 0) {
    applyUpdate(exe_, restartArguments(5, argv));
    ::_exit(21);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "21: applyUpdate returned";

  // The same process id ran the new build, with --no-update before the old arguments.
  EXPECT_EQ(readFile(record),
            std::to_string(child) + "\n--no-update\n--port\n1000\n--set\nmotd=a \"b\" c\n");
  EXPECT_EQ(readFile(exe_), newBuild);
  EXPECT_EQ(readFile(exe_ + ".old"), "old build");
  EXPECT_FALSE(fs::exists(exe_ + ".new"));

  // Deletes only the .old file; the running build is untouched.
  removeOldExecutable(exe_);
  EXPECT_FALSE(fs::exists(exe_ + ".old"));
  EXPECT_EQ(readFile(exe_), newBuild);
}

TEST_F(ApplyUpdateTest, FailedSwapOrStartLeavesTheFilesAsTheyWere) {
  struct Case {
    const char* what;
    bool newBuildPresent;
  };
  // A build without execute permission cannot start.
  for (const Case& c : {Case{"no new build", false}, Case{"new build cannot start", true}}) {
    // Each case starts without a .new file and then creates one only if the case needs it.
    fs::remove(exe_ + ".new");
    if (c.newBuildPresent) writeFile(exe_ + ".new", "not a program");
    // The child exits 0 only when applyUpdate returns to it.
    const int code = inChild([&] {
      applyUpdate(exe_, {"--no-update"});
      return 0;
    });
    EXPECT_EQ(code, 0) << c.what;
    EXPECT_EQ(readFile(exe_), "old build") << c.what;
    EXPECT_FALSE(fs::exists(exe_ + ".old")) << c.what;
    EXPECT_EQ(fs::exists(exe_ + ".new"), c.newBuildPresent) << c.what;
  }
}

}  // namespace
}  // namespace sondaline
