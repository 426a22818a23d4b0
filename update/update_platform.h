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
// Runs `path` in place of this process, with `path` as its first argument followed by
// `arguments`; flushes standard output first. On POSIX the process image is replaced
// (same process id and streams). Windows has no such call: the new build starts as a
// new process and this one exits with code 0. Returns only on failure.
void replaceProcess(const std::string& path, const std::vector<std::string>& arguments);

}  // namespace sondaline
