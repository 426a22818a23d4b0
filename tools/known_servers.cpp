/*
 * Reads and extends the known-servers file. load parses the file into an in-memory list of name
 * and key pairs, find and check look up the first pair for a name, and remember appends a line to
 * the file and only then to the list, so memory changes only after a successful write.
 */
#include "tools/known_servers.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/text.h"
#include "crypto/identity.h"
#include "tools/config_paths.h"

namespace sondaline {
namespace {

// Thousands of servers fit in far less; a larger file is not ours.
constexpr size_t kMaxFileBytes = 1 << 20;

// Lets File close the stream on every return path.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool validServerName(std::string_view server) {
  // A blank inside a name would split it from its key when read back, and a leading "#" would make
  // the line look like a comment.
  return !server.empty() && server.find_first_of(" \t\r\n#") == std::string_view::npos;
}

}  // namespace

std::optional<KnownServers> KnownServers::load(const std::string& path, std::string& error) {
  KnownServers known(path);
  const File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    // A missing file is an empty list rather than an error; remember creates it later.
    if (errno == ENOENT) return known;
    error = "cannot read " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    text.append(buffer, got);
    if (text.size() > kMaxFileBytes) {
      error = path + " is too large to be a known-servers file";
      return std::nullopt;
    }
  }
  if (std::ferror(file.get())) {
    error = "cannot read " + path;
    return std::nullopt;
  }
  // Lines with no blank, or with a key of the wrong length after base64 decoding, are skipped;
  // duplicate names are all kept, and find returns the first.
  for (const std::string& rawLine : splitText(text, '\n', false)) {
    const std::string line = trimBlanks(rawLine);
    if (line.empty() || line[0] == '#') continue;
    const size_t blank = line.find_first_of(" \t");
    if (blank == std::string::npos) continue;
    const std::string server = line.substr(0, blank);
    Bytes key = base64Decode(trimBlanks(line.substr(blank + 1)));
    if (key.size() != kSignPublicKeySize) continue;
    known.entries_.emplace_back(server, std::move(key));
  }
  return known;
}

std::optional<Bytes> KnownServers::find(std::string_view server) const {
  for (const auto& [name, key] : entries_) {
    if (name == server) return key;
  }
  return std::nullopt;
}

ServerKeyCheck KnownServers::check(std::string_view server, std::span<const uint8_t> key) const {
  const std::optional<Bytes> known = find(server);
  if (!known) return ServerKeyCheck::Unknown;
  // std::equal over both ranges also compares lengths, so a key of a different size gives Differs.
  return std::equal(known->begin(), known->end(), key.begin(), key.end()) ? ServerKeyCheck::Matches
                                                                          : ServerKeyCheck::Differs;
}

bool KnownServers::remember(std::string_view server, std::span<const uint8_t> key,
                            std::string& error) {
  if (!validServerName(server) || key.size() != kSignPublicKeySize) {
    error = "not a server name and key that can be remembered";
    return false;
  }
  if (!makeDirectories(parentDirectory(path_))) {
    error = "cannot create the folder for " + path_ + ": " + std::strerror(errno);
    return false;
  }
  // "a+b" creates the file when missing and sends every write to the end; reading is allowed so
  // the last byte can be checked.
  const File file(std::fopen(path_.c_str(), "a+b"));
  if (!file) {
    error = "cannot write " + path_ + ": " + std::strerror(errno);
    return false;
  }
  // A last line without its line feed (edited by hand) must not swallow ours.
  std::string line = std::string(server) + " " + base64Encode(key) + "\n";
  // On an empty file the seek to -1 fails, so no extra line feed is put in front.
  if (std::fseek(file.get(), -1, SEEK_END) == 0 && std::fgetc(file.get()) != '\n') {
    line.insert(line.begin(), '\n');
  }
  // A seek is needed between reading and writing on the same stream, so one is made even though
  // append mode writes at the end anyway.
  std::fseek(file.get(), 0, SEEK_END);
  if (std::fwrite(line.data(), 1, line.size(), file.get()) != line.size() ||
      std::fflush(file.get()) != 0) {
    error = "cannot write " + path_ + ": " + std::strerror(errno);
    return false;
  }
  // Added in memory only after the write and the flush succeeded.
  entries_.emplace_back(std::string(server), Bytes(key.begin(), key.end()));
  return true;
}

std::string serverKeyFingerprint(std::span<const uint8_t> key) {
  return identityFingerprint(key);
}

}  // namespace sondaline
