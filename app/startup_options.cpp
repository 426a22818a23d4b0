/*
 * Turns the arguments into StartupOptions in one left-to-right pass and derives the database and
 * log paths from the chosen data directory. Each option that takes a value reads it through
 * takeValue, which moves the loop index past the argument it used, so a value is never examined as
 * an option itself.
 */
#include "app/startup_options.h"

#include "base/text.h"
#include "base/version.h"

namespace sondaline {

namespace {

// The value of an option: the next argument if there is one (consumed), else "".
std::string takeValue(const std::vector<std::string>& arguments, size_t& index) {
  // With no argument left the index stays where it is, and the caller's loop ends normally after
  // this option.
  if (index + 1 >= arguments.size()) return {};
  ++index;
  return arguments[index];
}

}  // namespace

ParsedCommandLine parseStartupOptions(const std::vector<std::string>& arguments,
                                      std::string defaultDataDir) {
  ParsedCommandLine result;
  StartupOptions& options = result.options;
  // The default is stored before the loop so that a later --data-dir replaces it; the default
  // itself gets no separator added here.
  options.dataDir = std::move(defaultDataDir);
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--help" || argument == "-h") {
      result.outcome = ParseOutcome::ShowHelp;
      return result;
    }
    if (argument == "--no-update") {
      options.noUpdate = true;
    } else if (argument == "--set") {
      const std::string pair = takeValue(arguments, i);
      // Splits at the first "=", so "--set a=b=c" gives key "a" and value "b=c"; a value without
      // "=" (an empty one included) is dropped with no error.
      const size_t equals = pair.find('=');
      if (equals != std::string::npos) {
        options.settingOverrides.emplace_back(pair.substr(0, equals), pair.substr(equals + 1));
      }
    } else if (argument == "--data-dir") {
      options.dataDir = takeValue(arguments, i);
      // A separator is appended so that databasePath and logPath can simply concatenate: "data"
      // becomes "data/", while "data/" and an empty value stay as they are.
      if (!options.dataDir.empty() && options.dataDir.back() != '/' &&
          options.dataDir.back() != '\\') {
        options.dataDir += '/';
      }
    } else if (argument == "--port") {
      // Missing or non-numeric text gives kDefaultPort; the cast keeps only the low 16 bits, so
      // "70000" becomes 4464.
      options.port = static_cast<uint16_t>(parseUint64(takeValue(arguments, i), kDefaultPort));
    } else if (argument == "--bind") {
      options.bindAddress = takeValue(arguments, i);
    } else if (argument == "--quiet") {
      options.quiet = true;
    } else {
      result.outcome = ParseOutcome::UnknownOption;
      result.unknownOption = argument;
      return result;
    }
  }
  // Also reached for an empty argument list, with outcome Run and every default kept.
  return result;
}

std::string usageText() {
  return formatText(
      "%s server %s\n"
      "\n"
      "Usage: sondalined [options]\n"
      "\n"
      "  --data-dir <dir>   where sondaline.db and the log live\n"
      "                     (default: next to this executable)\n"
      "  --port <n>         port to listen on (default %u)\n"
      "  --bind <ip>        address to listen on (default all)\n"
      "  --quiet            do not echo the log to the console\n"
      "  --no-update        skip the automatic update check\n"
      "  --set key=value    apply a setting before starting (repeatable)\n"
      "  --help             show this text\n"
      "\n"
      "Everything else is configured from the console once the server is\n"
      "running. Type 'help' at the prompt.\n",
      kProductName, kProgramVersion, static_cast<unsigned>(kDefaultPort));
}

std::string databasePath(const StartupOptions& options) {
  return options.dataDir + "sondaline.db";
}

std::string logPath(const StartupOptions& options) {
  return options.dataDir + "sondalined.log";
}

}  // namespace sondaline
