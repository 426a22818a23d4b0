#pragma once

#include <string>
#include <string_view>

namespace sondaline {

// The folder for this program's files: "$XDG_CONFIG_HOME/sondaline/" when that is an
// absolute path, else "$HOME/.config/sondaline/"; empty when neither is usable. Takes
// the two variables as texts so the choice can be tested.
[[nodiscard]] std::string configDirectoryFrom(std::string_view xdgConfigHome,
                                              std::string_view home);
// configDirectoryFrom with this process's environment.
[[nodiscard]] std::string configDirectory();

// Creates the folders of `path` that are missing, each readable by the owner only.
// True when the folder exists afterwards.
[[nodiscard]] bool makeDirectories(const std::string& path);
// The folder part of a file path ("" for a bare file name).
[[nodiscard]] std::string parentDirectory(const std::string& filePath);

}  // namespace sondaline
