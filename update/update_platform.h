#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

// File and process operations of the self-update, one implementation per platform.
namespace sondaline {

// Writes `bytes` to a fresh file at `path` with mode 0755, replacing any existing file,
// and flushes it to disk. False when the file cannot be created or fully written; a
// partly written file is removed.
[[nodiscard]] bool writeExecutableFile(const std::string& path, std::span<const uint8_t> bytes);
// Atomically renames `from` to `to`, replacing an existing `to`.
[[nodiscard]] bool renameReplacing(const std::string& from, const std::string& to);
// Deletes a file; a missing file or any other failure is ignored.
void removeFileQuietly(const std::string& path);
// Replaces the running process image with `path`, run with `path` as its first argument
// followed by `arguments`. Flushes standard output first. Returns only on failure.
void replaceProcess(const std::string& path, const std::vector<std::string>& arguments);

}  // namespace sondaline
