#pragma once

#include <windows.h>

namespace sondaline {

// Security attributes whose access list grants full control to the current user and
// to nobody else, and inherits nothing from the parent folder. For a directory the
// entry is inherited by everything created inside it. attributes() is null when the
// user could not be determined; callers then create the object with the defaults.
class OwnerOnlySecurity {
 public:
  enum class Kind { File, Directory };
  explicit OwnerOnlySecurity(Kind kind);
  ~OwnerOnlySecurity();
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

  [[nodiscard]] SECURITY_ATTRIBUTES* attributes() {
    return descriptor_ != nullptr ? &attributes_ : nullptr;
  }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

}  // namespace sondaline
