#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "base/owner_only_file.h"
#include "base/owner_only_security_win32.h"
#include "base/wide_text_win32.h"

namespace sondaline {

bool createOwnerOnlyFile(const std::string& path) {
  OwnerOnlySecurity security(OwnerOnlySecurity::Kind::File);
  // CREATE_NEW: never adopt or truncate a file that is already there.
  const HANDLE file = CreateFileW(toWide(path).c_str(), GENERIC_WRITE, 0, security.attributes(),
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

std::FILE* openAppendOwnerOnly(const std::string& path) {
  OwnerOnlySecurity security(OwnerOnlySecurity::Kind::File);
  // Others may read the log while it is written, and rename or delete it (rotation).
  const HANDLE file =
      CreateFileW(toWide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security.attributes(),
                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    CloseHandle(file);
    return nullptr;
  }
  // Binary: a line ends in "\n" alone, as on every other platform.
  std::FILE* stream = _fdopen(fd, "ab");
  if (stream == nullptr) _close(fd);
  return stream;
}

bool removeFile(const std::string& path) {
  return DeleteFileW(toWide(path).c_str()) != 0;
}

}  // namespace sondaline
