/*
 * Makes a uniquely named directory under the system temporary directory, or under the current
 * directory when that cannot be found, and deletes it with everything inside on destruction. Names
 * are "sondaline-" plus a random number below 10^9, and up to 100 names are tried; path_ stays
 * empty if all fail. readFileText reads a whole file in binary mode, so line endings come back
 * unchanged.
 */
#include "tests/support/temp_dir.h"

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

namespace sondaline::test {

TempDir::TempDir() {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::path base = fs::temp_directory_path(error);
  if (error) base = fs::current_path();
  std::random_device seed;
  std::mt19937_64 random(seed());
  // The loop ends as soon as one candidate has been created, because path_ is then no longer
  // empty.
  for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
    const fs::path candidate = base / ("sondaline-" + std::to_string(random() % 1000000000));
    // create_directory is false when it exists already: try another name.
    if (fs::create_directory(candidate, error) && !error) {
      // Replacing the permissions with owner_all leaves the directory usable by its owner only.
      fs::permissions(candidate, fs::perms::owner_all, fs::perm_options::replace, error);
      // generic_string uses forward slashes on every platform, so callers can append file names to
      // path_ the same way everywhere.
      path_ = candidate.generic_string() + "/";
    }
  }
}

TempDir::~TempDir() {
  if (path_.empty()) return;
  std::error_code error;
  // Tests may leave directories without write permission behind; open them up first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    // Adding owner permissions to each directory lets remove_all delete its entries; any error
    // ends the walk, and the removal below is still attempted.
    if (it->is_directory(error)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, error);
    }
  }
  std::filesystem::remove_all(path_, error);
}

std::string readFileText(const std::string& path) {
  // Binary mode keeps "\r\n" as two bytes on Windows, so tests compare exact file content.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace sondaline::test
