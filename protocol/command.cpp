#include "protocol/command.h"

#include <string>

#include "base/text.h"

namespace sondaline {

namespace {

// Bytes written as a backslash plus a letter in the text form.
struct Escape {
  char raw;
  char code;
};
constexpr Escape kEscapes[] = {
    {'\a', 'a'}, {'\b', 'b'}, {'\t', 't'}, {'\n', 'n'},  {'\v', 'v'}, {'\f', 'f'},
    {'\r', 'r'}, {' ', 's'},  {'/', '/'},  {'\\', '\\'}, {'|', 'p'},
};

void endToken(std::string_view token, Command::Group& group) {
  if (token.empty()) return;
  const size_t equals = token.find('=');
  if (equals == std::string_view::npos) {
    group.emplace_back(std::string(token), std::string());
  } else {
    group.emplace_back(std::string(token.substr(0, equals)),
                       unescapeValue(token.substr(equals + 1)));
  }
}

// Arguments and groups of the text from `pos` on, cut exactly as parse cuts it; stops
// counting as soon as a cap is passed.
struct Shape {
  size_t tokens = 0;
  size_t groups = 1;
  bool withinCaps = true;
};

Shape measure(std::string_view text, size_t pos) {
  Shape shape;
  bool inToken = false;
  bool groupEmpty = true;
  const auto closeToken = [&] {
    if (!inToken) return;
    inToken = false;
    groupEmpty = false;
    if (++shape.tokens > kMaxCommandTokens) shape.withinCaps = false;
  };
  for (; pos < text.size() && shape.withinCaps; ++pos) {
    const char c = text[pos];
    if (c == ' ') {
      closeToken();
    } else if (c == '|') {
      closeToken();
      // One group beyond the cap is allowed for now: a trailing bar adds one that goes.
      if (++shape.groups > kMaxCommandGroups + 1) shape.withinCaps = false;
      groupEmpty = true;
    } else {
      inToken = true;
      if (c == '\\' && pos + 1 < text.size()) ++pos;
    }
  }
  closeToken();
  if (shape.groups > 1 && groupEmpty) --shape.groups;
  if (shape.groups > kMaxCommandGroups) shape.withinCaps = false;
  return shape;
}

}  // namespace

std::string escapeValue(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + 8);
  for (const char c : raw) {
    bool escaped = false;
    for (const Escape& e : kEscapes) {
      if (c == e.raw) {
        out += '\\';
        out += e.code;
        escaped = true;
        break;
      }
    }
    if (!escaped) out += c;
  }
  return out;
}

std::string unescapeValue(std::string_view escaped) {
  if (escaped.find('\\') == std::string_view::npos) return std::string(escaped);
  std::string out;
  out.reserve(escaped.size());
  for (size_t i = 0; i < escaped.size(); ++i) {
    const char c = escaped[i];
    if (c != '\\' || i + 1 == escaped.size()) {
      out += c;
      continue;
    }
    const char next = escaped[++i];
    bool known = false;
    for (const Escape& e : kEscapes) {
      if (next == e.code) {
        out += e.raw;
        known = true;
        break;
      }
    }
    if (!known) {
      out += '\\';
      out += next;
    }
  }
  return out;
}

Command::Command(std::string name) : name_(std::move(name)), groups_(1) {}

Command Command::fromText(std::string_view text) {
  Command command;
  // A refused text leaves the empty command, which is what callers get.
  (void)command.parse(text);
  return command;
}

bool Command::parse(std::string_view text) {
  name_.clear();
  groups_.clear();

  size_t pos = 0;
  while (pos < text.size() && text[pos] == ' ') ++pos;
  const size_t tokenEnd = text.find_first_of(" |", pos);
  const std::string_view first = text.substr(
      pos, tokenEnd == std::string_view::npos ? std::string_view::npos : tokenEnd - pos);
  const bool named = first.find('=') == std::string_view::npos;
  if (named) pos += first.size();
  // Otherwise the first token is an argument and is scanned below from its start.

  const Shape shape = measure(text, pos);
  if (!shape.withinCaps) {
    groups_.emplace_back();
    return false;
  }
  if (named) name_ = std::string(first);
  groups_.reserve(shape.groups + 1);
  groups_.emplace_back();
  // A token is always a contiguous slice of the text: escapes stay in it as written.
  size_t tokenStart = pos;
  while (pos < text.size()) {
    const char c = text[pos];
    if (c == ' ' || c == '|') {
      endToken(text.substr(tokenStart, pos - tokenStart), groups_.back());
      if (c == '|') groups_.emplace_back();
      tokenStart = ++pos;
    } else if (c == '\\' && pos + 1 < text.size()) {
      // The pair stays escaped inside the token so an escaped space or bar never splits.
      pos += 2;
    } else {
      ++pos;
    }
  }
  endToken(text.substr(tokenStart), groups_.back());

  if (groups_.size() > 1 && groups_.back().empty()) groups_.pop_back();
  return true;
}

std::string Command::toText() const {
  std::string out = name_;
  for (size_t g = 0; g < groups_.size(); ++g) {
    if (g > 0) out += '|';
    const Group& group = groups_[g];
    for (size_t p = 0; p < group.size(); ++p) {
      const auto& [key, value] = group[p];
      const bool leadsText = g == 0 && p == 0 && name_.empty();
      if (g == 0 || p > 0) out += ' ';
      out += key;
      if (!value.empty()) {
        out += '=';
        out += escapeValue(value);
      } else if (key.empty() || leadsText || key.back() == '\\') {
        // Some keys cannot stand bare: an empty one would vanish, a first word would
        // read back as the name, and a trailing backslash would swallow the separator
        // after it. "key=" parses back to the same key with an empty value.
        out += '=';
      }
    }
  }
  // The parser drops one trailing empty group (a text ending in "|"), so a real one
  // needs a second bar to survive.
  if (groups_.size() > 1 && groups_.back().empty()) out += '|';
  return out;
}

const std::string* Command::find(std::string_view key, size_t groupIndex) const {
  const auto search = [&](const Group& group) -> const std::string* {
    for (const auto& [k, v] : group) {
      if (k == key) return &v;
    }
    return nullptr;
  };
  if (groupIndex < groups_.size()) {
    if (const std::string* value = search(groups_[groupIndex])) return value;
  }
  if (groupIndex != 0 && !groups_.empty()) return search(groups_[0]);
  return nullptr;
}

std::string Command::getString(std::string_view key, size_t groupIndex,
                               std::string_view defaultValue) const {
  const std::string* value = find(key, groupIndex);
  return value ? *value : std::string(defaultValue);
}

int64_t Command::getInt(std::string_view key, size_t groupIndex, int64_t defaultValue) const {
  const std::string* value = find(key, groupIndex);
  return value ? parseInt64(*value, defaultValue) : defaultValue;
}

uint64_t Command::getUint(std::string_view key, size_t groupIndex, uint64_t defaultValue) const {
  const std::string* value = find(key, groupIndex);
  return value ? parseUint64(*value, defaultValue) : defaultValue;
}

bool Command::getBool(std::string_view key, size_t groupIndex, bool defaultValue) const {
  const std::string* value = find(key, groupIndex);
  if (!value) return defaultValue;
  if (value->empty()) return true;
  return parseInt64(*value, defaultValue ? 1 : 0) != 0;
}

bool Command::has(std::string_view key, size_t groupIndex) const {
  return find(key, groupIndex) != nullptr;
}

void Command::set(std::string_view key, std::string_view value) {
  if (groups_.empty()) groups_.emplace_back();
  Group& group = groups_.back();
  for (auto& [k, v] : group) {
    if (k == key) {
      v = std::string(value);
      return;
    }
  }
  group.emplace_back(std::string(key), std::string(value));
}

void Command::setInt(std::string_view key, int64_t value) {
  set(key, std::to_string(value));
}

void Command::setUint(std::string_view key, uint64_t value) {
  set(key, std::to_string(value));
}

void Command::addGroup() {
  groups_.emplace_back();
}

}  // namespace sondaline
