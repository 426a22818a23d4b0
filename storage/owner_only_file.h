#pragma once

#include <string>

namespace sondaline {

// Creates an empty file readable and writable by the owner only (0600). False
// when the file already exists or cannot be created; an existing file is never
// touched.
[[nodiscard]] bool createOwnerOnlyFile(const std::string& path);
// Removes a file; false when it could not be removed.
bool removeFile(const std::string& path);

}  // namespace sondaline
