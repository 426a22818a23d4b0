#pragma once

#include <optional>
#include <utility>

namespace sondaline {

// A read from the Store that can fail: the value, or failed(). A failure was already
// logged; the caller decides what it means (usually error 1 to a client).
template <typename T>
class [[nodiscard]] StoreResult {
 public:
  StoreResult(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
  [[nodiscard]] static StoreResult failure() { return StoreResult(); }

  [[nodiscard]] bool failed() const { return failed_; }
  // The value read; a default-constructed T after a failure.
  [[nodiscard]] const T& operator*() const& { return value_; }
  [[nodiscard]] T& operator*() & { return value_; }
  // By value, so a range-for over a temporary result keeps its list alive.
  [[nodiscard]] T operator*() && { return std::move(value_); }
  [[nodiscard]] const T* operator->() const { return &value_; }
  [[nodiscard]] T* operator->() { return &value_; }

 private:
  StoreResult() : failed_(true) {}

  T value_{};
  bool failed_ = false;
};

// A read of one row: found, absent, or failed. Converts to true only when found, so
// "if (!row)" treats a failure like an absent row; callers that must tell them apart
// ask failed() first.
template <typename T>
class [[nodiscard]] Lookup {
 public:
  Lookup(T row) : row_(std::move(row)) {}                 // NOLINT: implicit on purpose
  Lookup(std::optional<T> row) : row_(std::move(row)) {}  // NOLINT: implicit on purpose
  Lookup(std::nullopt_t) {}                               // NOLINT: implicit on purpose
  [[nodiscard]] static Lookup failure() {
    Lookup lookup{std::nullopt};
    lookup.failed_ = true;
    return lookup;
  }

  [[nodiscard]] bool failed() const { return failed_; }
  [[nodiscard]] explicit operator bool() const { return row_.has_value(); }
  // Require a found row.
  [[nodiscard]] const T& operator*() const { return *row_; }
  [[nodiscard]] T& operator*() { return *row_; }
  [[nodiscard]] const T* operator->() const { return &*row_; }
  [[nodiscard]] T* operator->() { return &*row_; }
  // The row, or nothing when absent or failed.
  [[nodiscard]] const std::optional<T>& row() const { return row_; }

 private:
  std::optional<T> row_;
  bool failed_ = false;
};

}  // namespace sondaline
