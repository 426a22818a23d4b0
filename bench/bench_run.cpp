/*
 * Drives one benchmark of a chat server over loopback. It either starts a server process with
 * settings in a temporary folder or attaches to a running loopback server, then signs in a fleet
 * of clients and places them in channels. It then measures voice relaying and, as the options ask,
 * interleaved server/floor windows, receive cost, voice under wrong-password sign-ins and
 * saturation. The same ClientFleet serves every phase, so the voice phases depend on
 * placeInChannels having succeeded first. Each phase adds rows to one ReportTable, printed at the
 * end or early when signing in or placement fails. CPU rows need a CpuMeter, which exists only
 * when a server pid is known.
 */
#include "bench/bench_run.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <thread>

#include "base/text.h"
#include "bench/client_fleet.h"
#include "bench/cpu_pinning.h"
#include "bench/process_stats.h"
#include "bench/ratio_windows.h"
#include "bench/report_table.h"
#include "bench/run_helpers.h"
#include "bench/server_process.h"
#include "bench/spread.h"
#include "bench/udp_drops.h"
#include "bench/voice_trial.h"
#include "bench/wrong_password_load.h"
#include "crypto/password.h"
#include "crypto/random.h"
#include "storage/store.h"

namespace sondaline {
namespace {

// Wait for each connect, sign-in, channel request and reply, in milliseconds.
constexpr int64_t kRequestTimeoutMs = 5000;
constexpr int kServerStartMs = 20000;
// The ramp signs in this many clients first, so the cost of the first sign-ins can be reported
// apart from the whole ramp.
constexpr int kFirstBatch = 50;
constexpr double kWrongPasswordsPerSecond = 5;
// Loss fraction above which the saturation steps stop: 0.01 is 1 %.
constexpr double kSaturationLoss = 0.01;
constexpr int kMaxSaturationSteps = 40;
// The receive-cost phase uses this many speakers at this combined rate in datagrams per second.
constexpr int kSoloSpeakers = 4;
constexpr int kSoloPerSecond = 20000;

// Flushes after each line so progress shows at once even when `out` is a file or a pipe.
void note(std::FILE* out, const std::string& text) {
  std::fprintf(out, "%s\n", text.c_str());
  std::fflush(out);
}

// Gives a started server a password for the wrong-password run and takes it away
// again: through its console, or, when the console does not know the command, by
// writing the setting into the bench's own temporary database (the server reads
// settings from the database at each sign-in).
class TemporaryServerPassword {
 public:
  // Holds a reference to the server process, which must outlive this object.
  TemporaryServerPassword(ServerProcess& server, std::string databasePath)
      : server_(server), databasePath_(std::move(databasePath)) {}

  // Tries the console first and treats the expected reply text as success. Otherwise it hashes the
  // password and writes it as the "password" setting. Returns false, leaving `how` untouched, when
  // the hash comes back empty or the database cannot be opened.
  [[nodiscard]] bool set(const std::string& password, std::string& how) {
    std::string seen;
    if (server_.console("set password " + password, "server password set", 5000, seen)) {
      viaConsole_ = true;
      how = "set through the server console";
      return true;
    }
    Store store;
    const std::string hash = hashPassword(password);
    if (hash.empty() || !store.open(databasePath_)) return false;
    store.setSetting("password", hash);
    viaDatabase_ = true;
    how = "written to the server's database (its console did not take 'set password')";
    return true;
  }

  // Undoes only the routes that `set` actually used. The database route writes an empty "password"
  // setting back.
  void clear() {
    std::string seen;
    if (viaConsole_) (void)server_.console("set password -", "server password cleared", 5000, seen);
    if (viaDatabase_) {
      Store store;
      if (store.open(databasePath_)) store.setSetting("password", "");
    }
  }

 private:
  ServerProcess& server_;
  std::string databasePath_;
  // Which route `set` took; `clear` reads them.
  bool viaConsole_ = false;
  bool viaDatabase_ = false;
};

// A voice run together with the kernel's drop counters around it.
struct MeasuredRun {
  TrialResult result;
  // Unset when the drop counter could not be read before or after the run.
  std::optional<uint64_t> serverDrops;
  std::optional<uint64_t> listenerDrops;
};

// Reads the kernel's UDP drop counters for the server port and for the fleet's listener port on
// both sides of the trial. It stores a difference only when both readings exist.
MeasuredRun measureRun(ClientFleet& fleet, const TrialSettings& settings, const CpuMeter* meter,
                       uint16_t serverPort) {
  const std::optional<uint64_t> serverBefore = udpDropsOnPort(serverPort);
  const std::optional<uint64_t> listenersBefore = udpDropsOnPort(fleet.port());
  MeasuredRun run;
  run.result = runVoiceTrial(fleet, settings, meter);
  const std::optional<uint64_t> serverAfter = udpDropsOnPort(serverPort);
  const std::optional<uint64_t> listenersAfter = udpDropsOnPort(fleet.port());
  if (serverBefore && serverAfter) run.serverDrops = *serverAfter - *serverBefore;
  if (listenersBefore && listenersAfter) run.listenerDrops = *listenersAfter - *listenersBefore;
  return run;
}

// Formats as "server / listeners", with "?" for a count that could not be read.
std::string dropsText(const MeasuredRun& run) {
  const auto count = [](const std::optional<uint64_t>& drops) {
    return drops ? groupedNumber(static_cast<double>(*drops)) : std::string("?");
  };
  return count(run.serverDrops) + " / " + count(run.listenerDrops);
}

// cpuNanos / (seconds * 1e7) is a percentage of one core: 250,000,000 ns over 1 s gives 25 %. A
// zero duration gives 0 rather than dividing by zero.
std::string coreShare(int64_t cpuNanos, double seconds) {
  return formatText("%.0f %% of one core", seconds > 0 ? cpuNanos / (seconds * 1e7) : 0.0);
}

}  // namespace

int runBench(const BenchOptions& options, std::FILE* out) {
  // Each client binds its own socket, so the limit scales with the client count; the extra 512
  // leave room for other descriptors.
  raiseFileLimit(static_cast<rlim_t>(options.clients) + 512);
  bool complete = true;

  // ---- The server ----
  TemporaryFolder folder;
  std::unique_ptr<ServerProcess> process;
  Endpoint server;
  pid_t pid = options.attachPid;
  std::string serverText;
  uint16_t serverPort = options.attachPort;
  const CpuPlan cpus = options.pinCpus ? planCpus() : CpuPlan{};
  std::string pinText = "not pinned";
  // With no attach host the bench starts its own server; otherwise it only resolves the given
  // address.
  if (options.attachHost.empty()) {
    // A started process inherits the mask of the thread that starts it.
    if (cpus.benchCpu >= 0 && pinCallingThread(cpus.serverCpus)) {
      pinText = "server on CPU " + cpuListText(cpus.serverCpus);
    }
    const std::optional<uint16_t> port = freeLoopbackPort();
    // An empty folder path means the temporary folder could not be made.
    if (folder.path().empty() || !port) {
      note(out, "error: cannot prepare a temporary folder and a port for the server");
      return 1;
    }
    // max_users leaves 64 places above the fleet size, so 200 clients give 264.
    std::vector<std::pair<std::string, std::string>> settings = {
        {"require_steam", "0"}, {"max_users", std::to_string(options.clients + 64)}};
    if (!options.password.empty()) settings.emplace_back("password", options.password);
    std::string error;
    process = ServerProcess::start(options.serverProgram, folder.path() + "data/", *port, settings,
                                   kServerStartMs, error);
    if (!process) {
      note(out, "error: " + error);
      return 1;
    }
    // If resolving fails, this falls back to a default Endpoint instead of stopping.
    server = resolveEndpoint("127.0.0.1", *port).value_or(Endpoint{});
    serverPort = *port;
    pid = process->pid();
    serverText = options.serverProgram + formatText(" (started, pid %d, port %u)", pid, *port);
  } else {
    const std::optional<Endpoint> resolved =
        resolveEndpoint(options.attachHost, options.attachPort);
    // Attach mode accepts only loopback targets.
    if (!resolved || !isLoopback(*resolved)) {
      note(out, "error: --attach needs a loopback address; the bench sends nowhere else");
      return 1;
    }
    server = *resolved;
    serverText = resolved->toText() + (pid ? formatText(" (running, pid %d)", pid) : " (running)");
  }
  // Re-pins the same thread to the bench CPU once the server has started. The child keeps the
  // server CPUs while the bench loop moves off them. In attach mode this is the only pinning.
  if (cpus.benchCpu >= 0 && pinCallingThread({cpus.benchCpu})) {
    pinText = (pinText == "not pinned" ? std::string() : pinText + ", ") + "bench loop on CPU " +
              std::to_string(cpus.benchCpu);
  }
  if (options.pinCpus) pinText += "; voice runs in the idle class";
  std::optional<CpuMeter> meter;
  // Without a pid, as when attaching without one, there is no meter and every CPU row is skipped
  // because cpuNow returns nullopt.
  if (pid > 0) meter.emplace(pid);
  const auto cpuNow = [&]() -> std::optional<int64_t> {
    return meter ? meter->read() : std::nullopt;
  };

  note(out, formatText("sondaline-bench: %d clients, %d channels, %d speakers at 50 packets/s "
                       "of 120 bytes, %d s measured",
                       options.clients, options.channels, options.speakers, options.seconds));
  note(out, "server: " + serverText);
  note(out, formatText("machine: %u CPUs; ", std::thread::hardware_concurrency()) + pinText);
  if (meter && !meter->precise()) note(out, "note: CPU times come in 10 ms ticks on this system");

  ReportTable table;

  // ---- Handshakes and sign-ins ----
  const std::optional<int64_t> rssBefore = pid > 0 ? residentBytes(pid) : std::nullopt;
  // What the server spends with nobody there (its loop and its timers), for reference.
  const std::optional<int64_t> restFrom = cpuNow();
  // A one-second idle window, which is why coreShare is given 1.0.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::optional<int64_t> restTo = cpuNow();
  if (restFrom && restTo)
    table.add("server CPU use with nobody connected", coreShare(*restTo - *restFrom, 1.0));
  ClientFleet fleet(server, options.password, kRequestTimeoutMs);
  // Widened to 64 bits before scaling, since 600 s is 6e11 ns, beyond a 32-bit int.
  const int64_t rampDeadline = steadyNanos() + int64_t{options.rampLimitSeconds} * 1000000000;
  note(out, "signing in clients...");
  const std::optional<int64_t> cpu0 = cpuNow();
  // The rest of the ramp runs only if the first batch had no failure, so an early failure stops
  // signing in.
  const GrowResult first = fleet.grow(std::min(kFirstBatch, options.clients), rampDeadline);
  const std::optional<int64_t> cpu1 = cpuNow();
  GrowResult rest;
  if (first.failed == 0 && options.clients > first.added) {
    rest = fleet.grow(options.clients - first.added, rampDeadline);
  }
  const std::optional<int64_t> cpu2 = cpuNow();
  const auto signedIn = static_cast<int>(fleet.size());
  // Only the ramp's wall time, excluding the CPU readings between batches.
  const double rampSeconds = static_cast<double>(first.wallNanos + rest.wallNanos) / 1e9;
  std::string signedText = formatText("%d of %d", signedIn, options.clients);
  // Reports the first batch's error in preference to the second's.
  const std::string firstError = !first.firstError.empty() ? first.firstError : rest.firstError;
  if (!firstError.empty()) signedText += " (" + firstError + ")";
  table.add("clients signed in", signedText, "1,000 (run with --clients 1000)");
  if (signedIn < options.clients) complete = false;
  // With nobody signed in no later phase can run, so the partial table is printed and the run
  // fails.
  if (signedIn == 0) {
    table.print(out);
    return 1;
  }
  table.add("handshakes + sign-ins per second (one at a time)",
            formatText("%.1f", rampSeconds > 0 ? signedIn / rampSeconds : 0));
  if (cpu0 && cpu2) {
    // Divides by the successful sign-ins, so CPU spent on failed attempts raises this figure.
    table.add("server CPU per handshake + sign-in, whole ramp",
              micros(static_cast<double>(*cpu2 - *cpu0) / signedIn),
              "within 2x of ~115 µs (230 µs)");
  }
  if (cpu0 && cpu1 && first.added > 0) {
    table.add(formatText("  the first %d clients only", first.added),
              micros(static_cast<double>(*cpu1 - *cpu0) / first.added));
  }

  // ---- Channels ----
  note(out, formatText("%d signed in; placing them in channels...", signedIn));
  std::string error;
  // No more channels than signed-in clients, so each channel can get a member.
  const int channels = std::min(options.channels, signedIn);
  // The channel-name prefix varies with the bench's own pid.
  if (!fleet.placeInChannels(channels, formatText("bench%d", static_cast<int>(::getpid() % 100000)),
                             error)) {
    note(out, "error: " + error);
    table.print(out);
    return 1;
  }
  // The first 500 ms drain traffic left from the joins; only the following 1000 ms count as idle.
  fleet.settle(500);
  const std::optional<int64_t> idleFrom = cpuNow();
  fleet.settle(1000);
  const std::optional<int64_t> idleTo = cpuNow();
  if (idleFrom && idleTo) {
    table.add("server CPU use with every client connected and idle",
              coreShare(*idleTo - *idleFrom, 1.0));
  }
  // Growth from before the ramp to after placement, per client. That includes channel joins: 6.4
  // MiB over 200 clients reads 32.8 KiB.
  if (rssBefore) {
    if (const std::optional<int64_t> rssAfter = residentBytes(pid)) {
      table.add(
          "server resident memory per connected client (idle)",
          formatText("%.1f KiB", static_cast<double>(*rssAfter - *rssBefore) / 1024.0 / signedIn),
          "under 64 KiB");
    }
  }

  // ---- Voice ----
  note(out, formatText("voice: %d speakers...", options.speakers));
  TrialSettings settings;
  settings.speakers = options.speakers;
  settings.measureMs = int64_t{options.seconds} * 1000;
  settings.chatPerSecond = options.chatPerSecond;
  // Each run gets its own trial number: 1 here, 2 for the wrong-password run, 10 upward for
  // saturation steps and 100 for the ratio windows.
  settings.trial = 1;
  // Closes the log through fclose when reset or destroyed.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> latencyLog(nullptr, std::fclose);
  if (!options.latencyLog.empty()) {
    latencyLog.reset(std::fopen(options.latencyLog.c_str(), "w"));
    if (!latencyLog) note(out, "warning: cannot write " + options.latencyLog);
  }
  settings.latencyLog = latencyLog.get();
  // Only the voice runs: signing in must not wait for other work on the machine.
  const bool idleClass = options.pinCpus && useIdleClass(true);
  const MeasuredRun mainRun = measureRun(fleet, settings, meter ? &*meter : nullptr, serverPort);
  const TrialResult& voice = mainRun.result;
  // Only the main run writes latency samples; the reset closes the file before later runs.
  settings.latencyLog = nullptr;
  latencyLog.reset();
  table.add("relayed voice datagrams per second (arrived)",
            groupedNumber(voice.deliveredPerSecond()));
  table.add("loss",
            formatText("%.3f %% (%s of %s)", voice.loss() * 100,
                       groupedNumber(static_cast<double>(voice.expected -
                                                         std::min(voice.expected, voice.delivered)))
                           .c_str(),
                       groupedNumber(static_cast<double>(voice.expected)).c_str()),
            "none with 50 speakers in 20 channels of 50");
  table.add("  kernel drops: server socket / listener sockets", dropsText(mainRun));
  table.add("server-added latency p50 / p99 / max", latencyText(voice.latency),
            "p99 under 5 ms (same load)");
  table.add("  the same path without the server (bench + kernel)",
            latencyText(voice.controlLatency));
  if (voice.serverCpuNanos) {
    table.add("server CPU use during the run",
              coreShare(*voice.serverCpuNanos, voice.measuredSeconds));
  }
  table.add("bench CPU use during the run (its main thread)",
            coreShare(voice.benchCpuNanos, voice.measuredSeconds));
  double serverPerRelay = 0;
  // Needs both a CPU reading and at least one delivery, to avoid dividing by zero.
  if (voice.serverCpuNanos && voice.delivered > 0) {
    serverPerRelay =
        static_cast<double>(*voice.serverCpuNanos) / static_cast<double>(voice.delivered);
    table.add("server CPU per relayed datagram", micros(serverPerRelay));
  }
  if (options.chatPerSecond > 0) {
    table.add("chat messages posted during the run",
              groupedNumber(static_cast<double>(voice.chatSent)));
  }
  if (voice.lateSends > 0) {
    table.add("speaker packets the bench sent late",
              groupedNumber(static_cast<double>(voice.lateSends)));
  }
  if (voice.speakers < options.speakers) {
    table.add("speakers that fitted into the channels", std::to_string(voice.speakers));
  }

  // ---- Server against floor, in interleaved windows ----
  if (options.ratioPairs > 0 && meter) {
    note(out, formatText("server / floor: %d interleaved pairs of windows...", options.ratioPairs));
    // Starts from the main run's settings and overrides only timing, chat and trial number.
    TrialSettings window = settings;
    window.warmupMs = 500;  // the speakers are talking already: nothing to announce
    window.measureMs = int64_t{options.ratioSeconds} * 1000;
    window.drainMs = 300;
    window.chatPerSecond = 0;
    window.trial = 100;
    const RatioWindows windows =
        measureInterleaved(fleet, window, *meter, cpus, options.ratioPairs, options.floorDatagrams);
    // Renders "median (low - high, n windows)" with the same format for all three numbers.
    const auto spreadText = [](const std::vector<double>& values, const char* format) {
      const Spread spread = spreadOf(values);
      return formatText(format, spread.median) + " (" + formatText(format, spread.low) + " - " +
             formatText(format, spread.high) + formatText(", %zu windows)", spread.count);
    };
    std::vector<double> serverMicros;
    std::vector<double> floorMicros;
    // Converts nanoseconds per datagram to microseconds.
    for (const double nanos : windows.serverNanos) serverMicros.push_back(nanos / 1000);
    for (const double nanos : windows.floorNanos) floorMicros.push_back(nanos / 1000);
    table.add(formatText("server CPU per relayed datagram, %d s windows: median (min - max)",
                         options.ratioSeconds),
              spreadText(serverMicros, "%.2f µs"));
    table.add("floor: seal + sendto per datagram, placed like the server",
              spreadText(floorMicros, "%.2f µs"));
    table.add("ratio server / floor of each pair: median (min - max)",
              spreadText(windows.ratios, "%.2f"), "at or below 1.0");
  }
  if (meter) {
    note(out, "receive cost: voice from speakers alone in their channels...");
    // An empty result means the solo speakers could not sign in.
    if (const std::optional<ReceiveCost> cost =
            measureReceiveCost(fleet, server, serverPort, *meter, kSoloSpeakers, kSoloPerSecond,
                               options.ratioSeconds)) {
      table.add("server CPU per received datagram (receive + open, nothing relayed)",
                micros(cost->nanosPerDatagram()),
                formatText("%s/s; idle CPU subtracted", groupedNumber(kSoloPerSecond).c_str()));
      table.add("  its kernel drops at the server socket",
                groupedNumber(static_cast<double>(cost->dropped)) + " of " +
                    groupedNumber(static_cast<double>(cost->sent)));
    } else {
      table.add("server CPU per received datagram (receive + open, nothing relayed)",
                "not measured: the solo speakers could not sign in");
    }
  }

  // ---- Voice while wrong passwords arrive ----
  if (options.wrongPasswordPhase) {
    std::optional<TemporaryServerPassword> temporary;
    std::string password = options.password;
    std::string how = "the clients' own password";
    // A random password is set only on a server this bench started; an attached server is left as
    // it is. Twelve random bytes give 24 hex characters.
    if (password.empty() && process) {
      password = hexEncode(randomBytes(12));
      temporary.emplace(*process, folder.path() + "data/sondaline.db");
      // Clearing the password on failure makes the phase report itself skipped.
      if (!temporary->set(password, how)) password.clear();
    }
    if (password.empty()) {
      table.add("voice p99 with 5 wrong-password sign-ins per second",
                "skipped: no server password (give --password)");
    } else {
      note(out, "voice with wrong-password sign-ins (password " + how + ")...");
      // Its thread keeps the normal class: it is the load, not the measurement.
      if (idleClass) (void)useIdleClass(false);
      // The appended suffix guarantees every attempt differs from the real password.
      WrongPasswordLoad load(server, password + "-wrong", kWrongPasswordsPerSecond);
      // Returns this thread to the idle class for the measured run.
      if (idleClass) (void)useIdleClass(true);
      settings.trial = 2;
      // No meter is passed, so this run reports no server CPU.
      const MeasuredRun disturbedRun = measureRun(fleet, settings, nullptr, serverPort);
      const TrialResult& disturbed = disturbedRun.result;
      // Stopped only after the run, so the load covers the whole measurement.
      const WrongPasswordLoad::Counts counts = load.stop();
      table.add("voice p50 / p99 / max with 5 wrong-password sign-ins per second",
                latencyText(disturbed.latency), "compare with the line above");
      table.add("  its loss; kernel drops server / listeners",
                formatText("%.3f %%; ", disturbed.loss() * 100) + dropsText(disturbedRun));
      table.add(
          "  wrong-password attempts: refused / other",
          formatText(
              "%llu / %llu", static_cast<unsigned long long>(counts.refusedAsWrongPassword),
              static_cast<unsigned long long>(counts.attempts - counts.refusedAsWrongPassword)));
      // Cleared before saturation, so those runs see no password change.
      if (temporary) temporary->clear();
    }
  }

  // ---- Saturation ----
  if (options.saturate) {
    note(out, "saturation: raising the number of speakers until loss passes 1 %...");
    // Starts at one speaker per channel, and at least one.
    int speakers = std::max(1, channels);
    double bestRate = 0;
    int bestSpeakers = 0;
    for (int step = 0; step < kMaxSaturationSteps; ++step) {
      TrialSettings trial = settings;
      trial.speakers = std::min(speakers, signedIn);
      trial.measureMs = int64_t{options.saturateSeconds} * 1000;
      trial.chatPerSecond = 0;
      trial.trial = 10 + static_cast<uint32_t>(step);
      const MeasuredRun run = measureRun(fleet, trial, meter ? &*meter : nullptr, serverPort);
      const TrialResult& result = run.result;
      note(out, formatText("  %4d speakers: %10s relayed/s, loss %.3f %% (kernel drops server / "
                           "listeners %s), latency p50 / p99 / max %s, late sends %llu",
                           result.speakers, groupedNumber(result.deliveredPerSecond()).c_str(),
                           result.loss() * 100, dropsText(run).c_str(),
                           latencyText(result.latency).c_str(),
                           static_cast<unsigned long long>(result.lateSends)));
      // A lossy step ends the search before it can become the best, so the best is always the last
      // clean step.
      if (result.loss() > kSaturationLoss) break;
      if (result.deliveredPerSecond() > bestRate) {
        bestRate = result.deliveredPerSecond();
        bestSpeakers = result.speakers;
      }
      // Stops once every signed-in client speaks or when fewer speakers fitted than asked for.
      if (trial.speakers >= signedIn || result.speakers < trial.speakers) break;
      // Grows by 25 %, rounded up, and by at least one: 10 → 13 → 17 → 22, and 1 → 2 → 3 → 4.
      speakers = std::max(speakers + 1, static_cast<int>(std::ceil(speakers * 1.25)));
    }
    // Shows 0 speakers when the very first step already lost more than 1 %.
    table.add("highest clean relay rate (loss at most 1 %)",
              formatText("%s/s with %d speakers", groupedNumber(bestRate).c_str(), bestSpeakers));
  }

  const int stillConnected = fleet.connectedCount();
  table.add("clients still connected at the end", formatText("%d of %d", stillConnected, signedIn));
  // A client lost during any phase marks the run incomplete.
  if (stillConnected < signedIn) complete = false;

  std::fprintf(out, "\n");
  table.print(out);
  std::fflush(out);
  // Disconnects only after the table is printed; a started server then gets 5 s to stop.
  fleet.disconnectAll();
  if (process) (void)process->stop(5000);
  return complete ? 0 : 1;
}

}  // namespace sondaline
