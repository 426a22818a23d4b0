#include <windows.h>

#include "app/data_directory.h"
#include "base/owner_only_security_win32.h"
#include "base/wide_text_win32.h"

namespace sondaline {

namespace {

bool isDirectory(const std::wstring& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool isSeparator(wchar_t c) {
  return c == L'/' || c == L'\\';
}

}  // namespace

bool createDataDirectory(const std::string& path) {
  if (path.empty()) return true;
  const std::wstring wide = toWide(path);
  // Folders made here get an access list naming only the current user, inherited by
  // the database and the log created inside.
  OwnerOnlySecurity security(OwnerOnlySecurity::Kind::Directory);
  // Every prefix that ends before a separator, then the whole path. Prefixes that
  // cannot be made ("C:", a share's server name, an existing folder) are passed over;
  // the final check decides.
  for (size_t i = 1; i <= wide.size(); ++i) {
    if (i < wide.size() && !isSeparator(wide[i])) continue;
    if (isSeparator(wide[i - 1])) continue;
    const std::wstring prefix = wide.substr(0, i);
    if (!isDirectory(prefix)) (void)CreateDirectoryW(prefix.c_str(), security.attributes());
  }
  return isDirectory(wide);
}

}  // namespace sondaline
