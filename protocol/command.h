#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sondaline {

// Most arguments and groups a parsed command may hold. The longest lists that travel
// (a user list of 1,000 users at ten arguments each, a channel list of a few thousand
// channels at seven) stay far below; past the caps a text can only be hostile, and
// refusing it before building anything keeps 1 MiB of one-letter tokens from turning
// into half a million strings.
inline constexpr size_t kMaxCommandTokens = 65536;
inline constexpr size_t kMaxCommandGroups = 16384;

// A command word with ordered groups of key/value arguments, carried as one line of
// escaped text. Values hold raw bytes; escaping exists only in the text form.
class Command {
 public:
  using Pair = std::pair<std::string, std::string>;
  using Group = std::vector<Pair>;

  // Holds exactly one empty group.
  explicit Command(std::string name = {});

  // Parses a text form; the result of parse(text) on a fresh command, so a text over
  // the caps gives the empty command, which every consumer refuses as malformed.
  [[nodiscard]] static Command fromText(std::string_view text);

  // Replaces name and groups; any byte string within the caps gives a command with at
  // least one group. A text with more than kMaxCommandTokens arguments or
  // kMaxCommandGroups groups returns false and leaves an empty name and one empty group.
  // Cost is linear in the text and, for a refused one, free of allocation.
  [[nodiscard]] bool parse(std::string_view text);
  [[nodiscard]] std::string toText() const;

  // Lookups search group `groupIndex`, then group 0 when the index is not 0, so group 0
  // holds arguments every later group inherits.
  [[nodiscard]] std::string getString(std::string_view key, size_t groupIndex = 0,
                                      std::string_view defaultValue = {}) const;
  [[nodiscard]] int64_t getInt(std::string_view key, size_t groupIndex = 0,
                               int64_t defaultValue = 0) const;
  [[nodiscard]] uint64_t getUint(std::string_view key, size_t groupIndex = 0,
                                 uint64_t defaultValue = 0) const;
  // A bare key (empty value) is true.
  [[nodiscard]] bool getBool(std::string_view key, size_t groupIndex = 0,
                             bool defaultValue = false) const;
  [[nodiscard]] bool has(std::string_view key, size_t groupIndex = 0) const;

  // Writes into the last group: replaces the first pair with that key in place, or
  // appends one.
  void set(std::string_view key, std::string_view value);
  void setInt(std::string_view key, int64_t value);
  void setUint(std::string_view key, uint64_t value);
  // Starts a new list item; later set calls fill it.
  void addGroup();

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const std::vector<Group>& groups() const { return groups_; }

  friend bool operator==(const Command&, const Command&) = default;

 private:
  [[nodiscard]] const std::string* find(std::string_view key, size_t groupIndex) const;

  std::string name_;
  std::vector<Group> groups_;
};

// The value escaping of the text form, exposed for tests and tools.
[[nodiscard]] std::string escapeValue(std::string_view raw);
[[nodiscard]] std::string unescapeValue(std::string_view escaped);

}  // namespace sondaline
