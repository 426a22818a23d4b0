#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/console_loop.h"
#include "app/data_directory.h"
#include "app/data_directory_lock.h"
#include "app/line_reader.h"
#include "app/log_reopen_signal.h"
#include "app/process_entry.h"
#include "app/startup_options.h"
#include "app/stop_signal.h"
#include "base/executable_path.h"
#include "base/log.h"
#include "console/console.h"
#include "control/control_channel.h"
#include "crypto/password.h"
#include "crypto/sodium_init.h"
#include "protocol/udp_socket.h"
#include "server/server.h"
#include "storage/store.h"
#include "update/updater.h"

namespace sondaline {
namespace {

// Command-line overrides are stored as given, except the server password: it is kept
// only as its hash, as the console's "set password" does ("-" clears it).
void applySettingOverrides(Store& store, const StartupOptions& options) {
  for (const auto& [key, value] : options.settingOverrides) {
    bool stored = true;
    if (key != "password" || value.empty()) {
      stored = store.setSetting(key, value);
    } else if (value == "-") {
      stored = store.setSetting(key, "");
    } else if (const std::string hash = hashPassword(value); !hash.empty()) {
      stored = store.setSetting(key, hash);
    } else {
      std::printf("cannot hash the server password; it was left unchanged\n");
    }
    if (!stored) std::printf("cannot store the setting %s\n", key.c_str());
  }
}

// Takes the data directory's lock; false, after saying why, when another server holds
// it or it cannot be taken.
[[nodiscard]] bool lockDataDirectory(DataDirectoryLock& lock, const std::string& dataDir) {
  std::string error;
  switch (lock.acquire(dataDir, error)) {
    case LockOutcome::Locked:
      return true;
    case LockOutcome::InUse:
      std::printf("another sondalined is already using the data directory %s\n",
                  dataDir.empty() ? "." : dataDir.c_str());
      return false;
    case LockOutcome::Failed:
      std::printf("cannot lock the data directory: %s\n", error.c_str());
      return false;
  }
  return false;
}

// Runs the update check and, after a download, the restart. Returns false when the
// process must end with code 1: the restart failed and the database will not reopen.
[[nodiscard]] bool runUpdateStep(Store& store, DataDirectoryLock& lock, const std::string& dataDir,
                                 const std::string& dbPath, int argc, const char* const* argv) {
  const std::string configuredUrl = store.getSetting("update_url", "");
  const std::string baseUrl = configuredUrl.empty() ? defaultUpdateBaseUrl() : configuredUrl;
  std::string text;
  switch (checkForUpdate(baseUrl, text)) {
    case UpdateResult::Downloaded:
      std::printf("update %s downloaded, restarting\n", text.c_str());
      store.close();
      // The new build takes the lock itself; on Windows it starts before this process
      // has ended.
      lock.release();
      // On success the new build replaces this process and the call does not return.
      applyUpdate(restartArguments(argc, argv));
      std::printf("could not apply the update, continuing on %s\n", kProgramVersion);
      return lockDataDirectory(lock, dataDir) && store.open(dbPath);
    case UpdateResult::Problem:
      std::printf("%s\n", text.c_str());
      return true;
    case UpdateResult::UpToDate:
    case UpdateResult::Skipped:
      return true;
  }
  return true;
}

}  // namespace

int runSondalined(int argc, const char* const* argv) {
  const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParsedCommandLine parsed = parseStartupOptions(arguments, executableDir());
  if (parsed.outcome == ParseOutcome::ShowHelp) {
    std::fputs(usageText().c_str(), stdout);
    return 0;
  }
  if (parsed.outcome == ParseOutcome::UnknownOption) {
    std::printf("unknown option: %s\n\n", parsed.unknownOption.c_str());
    std::fputs(usageText().c_str(), stdout);
    return 1;
  }
  const StartupOptions& options = parsed.options;

  // A failure shows up below: the lock file cannot be made.
  (void)createDataDirectory(options.dataDir);
  // Before the log and the database: a second server must not touch either.
  DataDirectoryLock dataLock;
  if (!lockDataDirectory(dataLock, options.dataDir)) return 1;
  const std::string dbPath = databasePath(options);
  Log::open(logPath(options), LogLevel::Info, !options.quiet);
  if (!sodiumReady()) {
    std::printf("libsodium failed to initialise\n");
    return 1;
  }
  // Declared before the Store and the Server, so it is released after them.
  const NetReference net;
  if (!installStopSignalHandlers()) {
    Log::writef(LogLevel::Warn, "server", "cannot install the stop signal handler");
  }
  // Log rotation: the log file is reopened on request (SIGHUP) until shutdown.
  const LogReopenSignal logReopen;
  if (!logReopen.listening()) {
    Log::writef(LogLevel::Warn, "server", "cannot listen for log reopen requests");
  }

  Store store;
  if (!store.open(dbPath)) {
    std::printf("cannot open %s\n", dbPath.c_str());
    return 1;
  }
  applySettingOverrides(store, options);
  removeOldExecutable();
  if (!options.noUpdate && store.getBool("auto_update", true) &&
      !runUpdateStep(store, dataLock, options.dataDir, dbPath, argc, argv)) {
    return 1;
  }

  Server server(store);
  if (!server.start(options.bindAddress, options.port)) {
    // No network thread runs after a failed start.
    std::printf("%s\n", server.withLock([](Server& s) { return s.startFailure(); }).c_str());
    return 1;
  }

  // The same console for operators of a running service, through a local channel.
  static_assert(LineReader::kDefaultMaxLineBytes == kMaxControlLineBytes,
                "both consoles refuse the same lines");
  Console channelConsole(server);
  ControlChannel control;
  std::string controlError;
  const auto runLine = [&channelConsole](const std::string& line) {
    const ConsoleReply reply = channelConsole.execute(line);
    return ControlReply{reply.ok, reply.text};
  };
  if (control.start(options.dataDir, runLine, controlError)) {
    Log::writef(LogLevel::Info, "server", "operator console at %s",
                controlAddress(options.dataDir).c_str());
  } else {
    Log::writef(LogLevel::Warn, "server", "no operator console channel: %s", controlError.c_str());
  }

  std::printf("\n%s server %s\n", kProductName, kProgramVersion);
  std::printf("listening on port %u\n", static_cast<unsigned>(options.port));
  std::printf("settings and chat: %s\n", dbPath.c_str());
  // The network thread shares the Store from now on.
  const auto [admins, users] = server.withLock([&](Server&) {
    return std::pair{store.countAdmins(), store.countUsers()};
  });
  // Signing in makes an admin only of the first user ever.
  if (admins == 0 && users == 0) {
    std::printf("no admins yet: the first person to connect becomes one\n");
  } else if (admins == 0) {
    std::printf("no admins: make one with 'admin add <user>'\n");
  }
  std::printf("type 'help' for commands, 'stop' to shut down\n\n");

  LineReader input(standardInputHandle());
  Console console(server);
  const ConsoleLoopHooks hooks{
      [&server] { return server.isRunning(); },
      [&console](const std::string& line) {
        const ConsoleReply reply = console.execute(line);
        return LineReply{reply.ok, reply.text};
      },
  };
  (void)runConsoleLoop(input, stdout, stopSignalled(), hooks);
  control.stop();

  std::printf("\nshutting down\n");
  std::fflush(stdout);
  server.requestStop();
  server.join();
  store.close();
  Log::close();
  return 0;
}

}  // namespace sondaline
