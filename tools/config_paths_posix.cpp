/*
 * Picks the config folder from XDG_CONFIG_HOME or else HOME, each used only when absolute and
 * given a trailing slash before the program's folder is added. It also creates missing folder
 * chains with owner-only mode and splits a file path into its folder part.
 */
#include "tools/config_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace sondaline {

std::string configDirectoryFrom(std::string_view xdgConfigHome, std::string_view home) {
  // A relative XDG_CONFIG_HOME is invalid by its own rules and is ignored.
  if (!xdgConfigHome.empty() && xdgConfigHome[0] == '/') {
    std::string base(xdgConfigHome);
    if (base.back() != '/') base += '/';
    return base + "sondaline/";
  }
  if (!home.empty() && home[0] == '/') {
    std::string base(home);
    // For example "/home/a" becomes "/home/a/.config/sondaline/", while "/home/a/" gains no second
    // slash.
    if (base.back() != '/') base += '/';
    return base + ".config/sondaline/";
  }
  return {};
}

std::string configDirectory() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  return configDirectoryFrom(xdg ? xdg : "", home ? home : "");
}

bool makeDirectories(const std::string& path) {
  if (path.empty()) return true;
  // The search starts at 1 so a leading "/" never yields an empty prefix; each prefix up to a
  // slash is created, and EEXIST counts as success.
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    const std::string prefix = path.substr(0, at);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  if (path.back() != '/' && ::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  // stat confirms the result is a folder, because EEXIST is also reported when a plain file holds
  // that name.
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string parentDirectory(const std::string& filePath) {
  const size_t slash = filePath.rfind('/');
  return slash == std::string::npos ? std::string() : filePath.substr(0, slash + 1);
}

}  // namespace sondaline
