#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "protocol/default_port.h"

namespace sondaline {

inline constexpr const char* kProductName = "Sondaline";

// What the command line asks for; lives for the whole of start-up.
struct StartupOptions {
  std::string dataDir;  // empty, or ending with a separator
  uint16_t port = kDefaultPort;
  std::string bindAddress;  // empty means every interface
  bool quiet = false;
  bool noUpdate = false;
  std::vector<std::pair<std::string, std::string>> settingOverrides;  // in command-line order
};

enum class ParseOutcome { Run, ShowHelp, UnknownOption };

struct ParsedCommandLine {
  ParseOutcome outcome = ParseOutcome::Run;
  StartupOptions options;
  std::string unknownOption;  // the offending argument when outcome is UnknownOption
};

// Parses the arguments after the program name, left to right. Parsing stops at the
// first "--help"/"-h" or unknown argument. An option that takes a value consumes the
// next argument whatever it looks like; as the last argument its value is empty.
[[nodiscard]] ParsedCommandLine parseStartupOptions(const std::vector<std::string>& arguments,
                                                    std::string defaultDataDir);

// The text printed for "--help" and after an unknown option.
[[nodiscard]] std::string usageText();

// Plain concatenation: dataDir already ends with a separator or is empty.
[[nodiscard]] std::string databasePath(const StartupOptions& options);
[[nodiscard]] std::string logPath(const StartupOptions& options);

}  // namespace sondaline
