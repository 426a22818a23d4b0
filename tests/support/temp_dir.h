#pragma once

#include <string>

namespace sondaline::test {

// A new empty directory under the system's temporary directory, removed with all
// its contents by the destructor.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  // Ends with "/"; empty if the directory could not be made.
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The whole content of the file at `path`; empty when it cannot be read.
[[nodiscard]] std::string readFileText(const std::string& path);

}  // namespace sondaline::test
