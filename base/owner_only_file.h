#pragma once

#include <cstdio>
#include <string>

// Files that may hold secrets or personal data (the database, the log) are created
// readable and writable by their owner only: mode 0600 on POSIX, an access list that
// names only the current user on Windows. Paths are UTF-8.
namespace sondaline {

// Creates an empty owner-only file. False when the file already exists or cannot be
// created; an existing file is never touched.
[[nodiscard]] bool createOwnerOnlyFile(const std::string& path);
// Opens `path` for appending in binary mode (no line-end translation), creating it
// owner-only when it is missing; an existing file keeps its permissions. Null on
// failure. The caller closes the stream with fclose.
[[nodiscard]] std::FILE* openAppendOwnerOnly(const std::string& path);
// Removes a file; false when it could not be removed.
bool removeFile(const std::string& path);

}  // namespace sondaline
