/*
 * Loads a stored identity key pair or makes and stores a new one. loadOrCreateIdentity opens the
 * path without following links; an existing file goes to readIdentity, which refuses anything that
 * is not an owner-only regular file of at most kMaxIdentityFileBytes. A missing file leads to a
 * fresh key that storeNewIdentity writes to a temporary file and hard-links into place. A lost
 * race to create the file is retried once as a read.
 */
#include "tools/identity_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/text.h"
#include "tools/config_paths.h"

namespace sondaline {
namespace {

// An identity text is under 200 bytes; anything much larger is not one.
constexpr size_t kMaxIdentityFileBytes = 4096;

// Closes the descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// Must run before any other call can change errno.
std::string systemError() {
  return std::strerror(errno);
}

IdentityFileResult failure(std::string error) {
  IdentityFileResult result;
  result.error = std::move(error);
  return result;
}

IdentityFileResult readIdentity(const std::string& path, int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return failure("cannot examine " + path + ": " + systemError());
  if (!S_ISREG(info.st_mode)) return failure(path + " is not a regular file");
  // Any group or other permission bit is refused; mode 0640, for example, fails here.
  if ((info.st_mode & 077) != 0) {
    return failure(path + " holds a secret key but other users may read it; run: chmod 600 " +
                   path);
  }
  if (static_cast<size_t>(info.st_size) > kMaxIdentityFileBytes) {
    return failure(path + " is too large to be an identity file");
  }
  std::string text;
  // One byte more than the cap, so a single read is enough to show an over-long file.
  std::vector<char> buffer(kMaxIdentityFileBytes + 1);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return failure("cannot read " + path + ": " + systemError());
    if (got == 0) break;
    text.append(buffer.data(), static_cast<size_t>(got));
    // Checked again while reading because the file can grow after fstat.
    if (text.size() > kMaxIdentityFileBytes) {
      return failure(path + " is too large to be an identity file");
    }
  }
  // Trimming removes the trailing line feed that storeNewIdentity writes, along with any other
  // surrounding blanks.
  std::optional<Identity> identity = Identity::parse(trimBlanks(text));
  if (!identity) {
    return failure(path + " does not hold an identity key; move it away to have a new one made");
  }
  IdentityFileResult result;
  result.identity = std::move(identity);
  return result;
}

bool writeAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as failure so the loop cannot spin forever.
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// Writes the whole file under a temporary name and links it into place, so the
// identity path never shows a half-written key and an existing file is never replaced.
// Returns 0 on success, else the errno of the failed step (EEXIST: somebody else won).
int storeNewIdentity(const std::string& path, const Identity& identity) {
  std::string temporary = path + ".new-XXXXXX";
  const int fd = ::mkstemp(temporary.data());  // mode 0600
  if (fd < 0) return errno;
  const FileDescriptor guard(fd);
  int error = 0;
  // fsync before linking so the final name never points at data not yet on disk; EIO stands in
  // when the failure left errno at 0, so a failure never returns 0.
  if (!writeAll(fd, identity.toText() + "\n") || ::fsync(fd) != 0) error = errno ? errno : EIO;
  // link, unlike rename, fails with EEXIST instead of replacing a file already there; the
  // temporary name is removed whatever the outcome.
  if (error == 0 && ::link(temporary.c_str(), path.c_str()) != 0) error = errno;
  ::unlink(temporary.c_str());
  return error;
}

}  // namespace

IdentityFileResult loadOrCreateIdentity(const std::string& path) {
  if (path.empty()) return failure("no place for the identity file (set HOME or use --identity)");
  // Two attempts: if another run creates the file between this open and the link, the second pass
  // reads that key instead.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // With O_NOFOLLOW a symbolic link at the path makes open fail instead of being followed.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0) {
      const FileDescriptor guard(fd);
      return readIdentity(path, fd);
    }
    if (errno != ENOENT) return failure("cannot open " + path + ": " + systemError());

    if (!makeDirectories(parentDirectory(path))) {
      return failure("cannot create the folder for " + path + ": " + systemError());
    }
    Identity identity = Identity::generate();
    const int error = storeNewIdentity(path, identity);
    if (error == EEXIST) continue;  // made by a concurrent run: read that one
    if (error != 0) {
      return failure("cannot store a new identity in " + path + ": " + std::strerror(error));
    }
    IdentityFileResult result;
    result.identity = std::move(identity);
    result.created = true;
    return result;
  }
  // Reached only when the second attempt also found its link beaten by another run's file.
  return failure("cannot open " + path);
}

}  // namespace sondaline
