// Feeds arbitrary bytes to the command parser and checks that the text form is a
// faithful encoding: what toText writes reads back as the same command, and any byte
// string survives as a value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/command.h"

namespace {

using sondaline::Command;

void check(bool condition) {
  if (!condition) __builtin_trap();
}

void checkShape(const Command& command) {
  check(!command.groups().empty());
  check(command.name().find_first_of(" |=") == std::string::npos);
  for (size_t g = 0; g < command.groups().size(); ++g) {
    for (const auto& [key, value] : command.groups()[g]) {
      check(key.find('=') == std::string::npos);
      // The first pair with a key is what every lookup in its group finds.
      for (const auto& [otherKey, otherValue] : command.groups()[g]) {
        if (otherKey == key) {
          check(command.getString(key, g) == otherValue);
          break;
        }
      }
      check(command.has(key, g));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const Command once = Command::fromText(text);
  checkShape(once);

  const std::string written = once.toText();
  const Command twice = Command::fromText(written);
  check(twice == once);
  check(twice.toText() == written);

  // Any bytes survive as a value, in the first group and in a later one.
  check(sondaline::unescapeValue(sondaline::escapeValue(text)) == text);
  Command carrier("carry");
  carrier.set("v", text);
  carrier.addGroup();
  carrier.set("w", text);
  const Command carried = Command::fromText(carrier.toText());
  check(carried == carrier);
  check(carried.getString("v", 1) == text && carried.getString("w", 1) == text);
  return 0;
}
