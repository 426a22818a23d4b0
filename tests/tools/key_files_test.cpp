/*
 * Tests the files the CLI keeps on disk. configDirectoryFrom picks the settings folder from an XDG
 * path and a home path. loadOrCreateIdentity makes an identity file with owner-only permissions
 * and reads it back later. It refuses bad files and leaves them untouched. KnownServers loads a
 * text file of "host:port base64-key" lines, checks an offered key against it, and appends new
 * entries while keeping lines it could not read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "crypto/identity.h"
#include "tests/support/temp_dir.h"
#include "tools/config_paths.h"
#include "tools/identity_file.h"
#include "tools/known_servers.h"

namespace sondaline {
namespace {

// Only the permission bits are returned; 0 means stat failed, which the last test uses to show
// that no file was written.
mode_t modeOf(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// The mode is set after writing, so the file ends with exactly the mode given whatever the umask
// is.
void writeFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

// The key has the size of a real public key, so different fill bytes give different valid keys.
Bytes keyOf(uint8_t fill) {
  return Bytes(kSignPublicKeySize, fill);
}

// The XDG folder is used only when it is an absolute path. Otherwise ".config/sondaline/" is added
// under home. A trailing slash on either is not doubled, and with both empty the result is empty.
TEST(ConfigDirectory, PrefersAnAbsoluteXdgFolderThenHome) {
  EXPECT_EQ(configDirectoryFrom("/x/config", "/home/a"), "/x/config/sondaline/");
  EXPECT_EQ(configDirectoryFrom("/x/config/", ""), "/x/config/sondaline/");
  EXPECT_EQ(configDirectoryFrom("relative", "/home/a"), "/home/a/.config/sondaline/");
  EXPECT_EQ(configDirectoryFrom("", "/home/a/"), "/home/a/.config/sondaline/");
  EXPECT_EQ(configDirectoryFrom("", ""), "");
}

TEST(IdentityFile, IsCreatedOwnerOnlyOnceAndThenReadBack) {
  test::TempDir dir;
  const std::string path = dir.path() + "config/sondaline/identity";
  // The missing parent folders are created: the folder with mode 0700 and the key file with 0600.
  const IdentityFileResult first = loadOrCreateIdentity(path);
  ASSERT_TRUE(first.identity) << first.error;
  EXPECT_TRUE(first.created);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(dir.path() + "config/sondaline"), 0700u);

  const IdentityFileResult second = loadOrCreateIdentity(path);
  ASSERT_TRUE(second.identity) << second.error;
  EXPECT_FALSE(second.created);
  EXPECT_EQ(second.identity->publicKey, first.identity->publicKey);
  EXPECT_EQ(second.identity->secretKey, first.identity->secretKey);
}

TEST(IdentityFile, ABadFileIsReportedAndLeftAsItIs) {
  test::TempDir dir;
  const std::string good = Identity::generate().toText();
  const struct {
    const char* what;
    std::string text;
    mode_t mode;
    const char* error;
  } cases[] = {
      {"garbage", "not a key\n", 0600, "does not hold an identity key"},
      {"empty", "", 0600, "does not hold an identity key"},
      {"cut short", good.substr(0, good.size() / 2), 0600, "does not hold an identity key"},
      {"readable by others", good, 0644, "chmod 600"},
      {"huge", std::string(10000, 'A'), 0600, "too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.path() + "identity";
    writeFile(path, c.text, c.mode);
    const IdentityFileResult result = loadOrCreateIdentity(path);
    EXPECT_FALSE(result.identity);
    EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
    EXPECT_EQ(test::readFileText(path), c.text);
    EXPECT_EQ(modeOf(path), c.mode);
  }
}

TEST(KnownServers, RemembersKeysAcrossLoadsAndTellsMatchFromDifference) {
  test::TempDir dir;
  const std::string path = dir.path() + "sub/known_servers";
  std::string error;
  // Loading a file that does not exist yet gives an empty set. The first remember then creates
  // both the file and the missing "sub" folder.
  std::optional<KnownServers> known = KnownServers::load(path, error);
  ASSERT_TRUE(known) << error;
  EXPECT_EQ(known->check("host:9987", keyOf(1)), ServerKeyCheck::Unknown);
  ASSERT_TRUE(known->remember("host:9987", keyOf(1), error)) << error;
  ASSERT_TRUE(known->remember("[::1]:5000", keyOf(2), error)) << error;

  const std::optional<KnownServers> reloaded = KnownServers::load(path, error);
  ASSERT_TRUE(reloaded) << error;
  EXPECT_EQ(reloaded->check("host:9987", keyOf(1)), ServerKeyCheck::Matches);
  EXPECT_EQ(reloaded->check("host:9987", keyOf(2)), ServerKeyCheck::Differs);
  EXPECT_EQ(reloaded->check("host:9988", keyOf(1)), ServerKeyCheck::Unknown);
  EXPECT_EQ(reloaded->find("[::1]:5000"), keyOf(2));
}

TEST(KnownServers, SkipsLinesItCannotReadAndKeepsThemInTheFile) {
  test::TempDir dir;
  const std::string path = dir.path() + "known_servers";
  // The file holds a comment, a blank line, a line with no key, a key too short, one good entry
  // and a last line with no newline.
  const std::string handWritten =
      "# my servers\n\nbroken-line\nshort:1 AAAA\n"
      "good:1 " +
      base64Encode(keyOf(3)) + "\nlast:1 no-newline";
  writeFile(path, handWritten);
  std::string error;
  std::optional<KnownServers> known = KnownServers::load(path, error);
  ASSERT_TRUE(known) << error;
  EXPECT_EQ(known->find("good:1"), keyOf(3));
  EXPECT_FALSE(known->find("short:1"));
  EXPECT_FALSE(known->find("broken-line"));

  ASSERT_TRUE(known->remember("new:1", keyOf(4), error)) << error;
  // Remembering appends and does not rewrite. The hand-written text is kept byte for byte, and a
  // newline is added first because the last line lacked one.
  EXPECT_EQ(test::readFileText(path), handWritten + "\nnew:1 " + base64Encode(keyOf(4)) + "\n");
  const std::optional<KnownServers> reloaded = KnownServers::load(path, error);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->find("new:1"), keyOf(4));
}

TEST(KnownServers, RefusesToRememberWhatItCouldNotReadBack) {
  test::TempDir dir;
  std::string error;
  std::optional<KnownServers> known = KnownServers::load(dir.path() + "known", error);
  ASSERT_TRUE(known);
  // A key with a space, or a key of the wrong size, could not be read back, so remember refuses it
  // and nothing is written.
  EXPECT_FALSE(known->remember("two words", keyOf(1), error));
  EXPECT_FALSE(known->remember("host:1", Bytes(5, 1), error));
  EXPECT_FALSE(known->find("two words"));
  EXPECT_EQ(modeOf(dir.path() + "known"), 0u) << "nothing should have been written";
}

}  // namespace
}  // namespace sondaline
