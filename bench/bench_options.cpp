#include "bench/bench_options.h"

#include <algorithm>
#include <optional>

#include "base/text.h"

namespace sondaline {
namespace {

std::optional<int64_t> wholeNumber(const std::string& text, int64_t low, int64_t high) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const int64_t value = parseInt64(text, -1);
  if (value < low || value > high) return std::nullopt;
  return value;
}

// Adds the attacks of a comma-separated list to `chosen`; false for an unknown name.
bool addAttacks(const std::string& list, std::vector<std::string>& chosen, std::string& unknown) {
  for (const std::string& name : splitText(list, ',', true)) {
    const std::vector<std::string>& known = attackNames();
    if (name == "all") {
      chosen.insert(chosen.end(), known.begin(), known.end());
    } else if (std::find(known.begin(), known.end(), name) != known.end()) {
      chosen.push_back(name);
    } else {
      unknown = name;
      return false;
    }
  }
  return true;
}

}  // namespace

const std::vector<std::string>& attackNames() {
  static const std::vector<std::string> names = {
      "none",           "wrong-passwords", "password-channels", "db-lock",
      "talk-flips",     "create-channels", "history-pages",     "hellos",
      "hellos-unpaced", "auth-replay",     "history-unacked",   "chat-spam",
      "voice-flood",    "big-commands",    "reassembly"};
  return names;
}

ParsedBench parseBenchArguments(const std::vector<std::string>& arguments,
                                const std::string& defaultServer) {
  ParsedBench parsed;
  BenchOptions& o = parsed.options;
  const auto fail = [&](std::string error) {
    parsed.outcome = BenchParseOutcome::Error;
    parsed.error = std::move(error);
    return parsed;
  };
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    if (option == "--help" || option == "-h") {
      parsed.outcome = BenchParseOutcome::ShowHelp;
      return parsed;
    }
    if (option == "--saturate") {
      o.saturate = true;
      continue;
    }
    if (option == "--no-pin") {
      o.pinCpus = false;
      continue;
    }
    if (option == "--no-wrong-password") {
      o.wrongPasswordPhase = false;
      continue;
    }
    if (i + 1 >= arguments.size()) return fail("unknown option or missing value: " + option);
    const std::string& value = arguments[++i];
    const auto number = [&](int64_t low, int64_t high) { return wholeNumber(value, low, high); };
    const auto range = [&](int64_t low, int64_t high) {
      return option + " takes a whole number from " + std::to_string(low) + " to " +
             std::to_string(high);
    };
    if (option == "--server") {
      o.serverProgram = value;
    } else if (option == "--attach") {
      const size_t colon = value.rfind(':');
      const std::optional<int64_t> port = colon == std::string::npos
                                              ? std::nullopt
                                              : wholeNumber(value.substr(colon + 1), 1, 65535);
      if (!port || colon == 0) return fail("--attach takes HOST:PORT");
      o.attachHost = value.substr(0, colon);
      if (o.attachHost.size() > 2 && o.attachHost.front() == '[' && o.attachHost.back() == ']') {
        o.attachHost = o.attachHost.substr(1, o.attachHost.size() - 2);
      }
      o.attachPort = static_cast<uint16_t>(*port);
    } else if (option == "--pid") {
      const auto pid = number(1, 4194304);
      if (!pid) return fail(range(1, 4194304));
      o.attachPid = static_cast<pid_t>(*pid);
    } else if (option == "--latency-log") {
      o.latencyLog = value;
    } else if (option == "--password") {
      o.password = value;
    } else if (option == "--clients") {
      const auto n = number(1, 5000);
      if (!n) return fail(range(1, 5000));
      o.clients = static_cast<int>(*n);
    } else if (option == "--channels") {
      const auto n = number(1, 1000);
      if (!n) return fail(range(1, 1000));
      o.channels = static_cast<int>(*n);
    } else if (option == "--speakers") {
      const auto n = number(0, 5000);
      if (!n) return fail(range(0, 5000));
      o.speakers = static_cast<int>(*n);
    } else if (option == "--seconds") {
      const auto n = number(1, 600);
      if (!n) return fail(range(1, 600));
      o.seconds = static_cast<int>(*n);
    } else if (option == "--saturate-seconds") {
      const auto n = number(1, 60);
      if (!n) return fail(range(1, 60));
      o.saturateSeconds = static_cast<int>(*n);
    } else if (option == "--chat") {
      const auto n = number(0, 1000);
      if (!n) return fail(range(0, 1000));
      o.chatPerSecond = static_cast<double>(*n);
    } else if (option == "--floor-datagrams") {
      const auto n = number(1000, 100000000);
      if (!n) return fail(range(1000, 100000000));
      o.floorDatagrams = static_cast<uint64_t>(*n);
    } else if (option == "--attack" || option == "--attacks") {
      std::string unknown;
      if (!addAttacks(value, o.attacks, unknown)) {
        return fail("unknown attack: " + unknown + " (see --help)");
      }
    } else if (option == "--attack-seconds") {
      const auto n = number(1, 120);
      if (!n) return fail(range(1, 120));
      o.attackSeconds = static_cast<int>(*n);
    } else if (option == "--history-messages") {
      const auto n = number(100, 10000000);
      if (!n) return fail(range(100, 10000000));
      o.historyMessages = *n;
    } else if (option == "--lock-seconds") {
      const auto n = number(1, 60);
      if (!n) return fail(range(1, 60));
      o.lockSeconds = static_cast<int>(*n);
    } else if (option == "--hostile") {
      const auto n = number(1, 2000);
      if (!n) return fail(range(1, 2000));
      o.hostileConnections = static_cast<int>(*n);
    } else if (option == "--ratio-pairs") {
      const auto n = number(0, 50);
      if (!n) return fail(range(0, 50));
      o.ratioPairs = static_cast<int>(*n);
    } else if (option == "--ratio-seconds") {
      const auto n = number(1, 60);
      if (!n) return fail(range(1, 60));
      o.ratioSeconds = static_cast<int>(*n);
    } else if (option == "--ramp-limit") {
      const auto n = number(10, 3600);
      if (!n) return fail(range(10, 3600));
      o.rampLimitSeconds = static_cast<int>(*n);
    } else {
      return fail("unknown option: " + option);
    }
  }
  if (!o.attachHost.empty() && !o.serverProgram.empty()) {
    return fail("--server and --attach exclude each other");
  }
  if (o.attachHost.empty() && o.attachPid != 0) return fail("--pid goes with --attach");
  if (o.attachHost.empty() && o.serverProgram.empty()) o.serverProgram = defaultServer;
  if (o.channels > o.clients) return fail("--channels may not exceed --clients");
  if (o.speakers > o.clients) return fail("--speakers may not exceed --clients");
  if (!o.attacks.empty() && !o.attachHost.empty()) {
    return fail("attacks start servers of their own; --attach does not go with them");
  }
  // Each attack once, in the order of attackNames().
  std::vector<std::string> ordered;
  for (const std::string& name : attackNames()) {
    if (std::find(o.attacks.begin(), o.attacks.end(), name) != o.attacks.end()) {
      ordered.push_back(name);
    }
  }
  o.attacks = ordered;
  parsed.outcome = BenchParseOutcome::Run;
  return parsed;
}

std::string benchHelpText() {
  return R"(NAME
    sondaline-bench - load and latency benchmark for sondalined on loopback

SYNOPSIS
    sondaline-bench [--server PATH | --attach HOST:PORT [--pid PID]]
                    [--clients N] [--channels M] [--speakers K] [--seconds S]
                    [--chat RATE] [--password P] [--no-wrong-password]
                    [--saturate [--saturate-seconds S]] [--floor-datagrams D]
                    [--ramp-limit SECONDS] [--latency-log FILE] [--no-pin]
                    [--ratio-pairs N] [--ratio-seconds S]
    sondaline-bench --attacks all|NAME[,NAME...] [--attack NAME]...
                    [--attack-seconds S] [--history-messages N]
                    [--lock-seconds S] [--hostile N] [--server PATH] [--no-pin]

DESCRIPTION
    Starts sondalined on 127.0.0.1 with a temporary data folder (or uses a
    running one), connects and signs in N clients one after the other, puts
    them into M new channels (client i into channel i mod M) and makes K of
    them speak: 50 voice packets per second of 120 bytes each, carrying the
    time they were sent. Clients bind 127.0.0.2 upwards, one address each,
    because a server may limit handshakes per address. Only loopback
    addresses are ever sent to.

    Then it prints one table:
      - handshakes plus sign-ins per second, and the server's CPU time per
        handshake plus sign-in (from /proc/PID of the server);
      - relayed voice datagrams per second that arrived, and the loss;
      - server-added latency p50, p99 and maximum: from the speaker's send to
        the arrival at one listener per channel that is polled far more often
        than the others;
      - server CPU time per relayed datagram, next to the floor: a plain loop
        in the bench that seals the same payload with ChaCha20-Poly1305 and
        sends it with sendto to the same listeners, and the ratio of the two;
      - the server's resident memory per connected client;
      - the server / floor ratio from interleaved windows: floor, server,
        floor, server ... (--ratio-pairs), each floor window on the
        server's CPUs in the normal scheduling class like the server; the
        median and the spread of the windows;
      - server CPU per received datagram that is not relayed (speakers
        alone in their channels, 20,000 packets/s), idle CPU subtracted;
      - voice p99 latency while a client signs in with a wrong server
        password five times a second.

ATTACKS
    With --attacks or --attack the bench runs attacks instead: each against a
    server of its own with a fresh temporary data folder. Two innocent users
    in a channel of their own send each other 50 voice packets a second and
    two simple requests a second each, and a bystander reads its socket only
    once a second (a slow link). Each attack prints one row of a Markdown
    table: the innocents' voice loss, voice p99 / max, request p99 / max,
    whether they were dropped, the server's peak resident memory, and notes
    (what the attack did, server CPU). The attacks, in the order they run:
      none               nothing: the reference row
      wrong-passwords    5 wrong server-password sign-ins a second
      password-channels  one user, 50 createchannel with a password at once;
                         runs until all are answered (at most 60 s)
      db-lock            another connection holds BEGIN IMMEDIATE on the
                         server's database for --lock-seconds while a user
                         chats once a second
      talk-flips         one user flips its talking flag 2,000 times a second
      create-channels    8 users create channels, 50 at once, then 4 a second
      history-pages      one user asks 4 server-wide history pages a second
                         with --history-messages stored (default 1,000,000)
      hellos             valid Hellos from 4,096 addresses, 40,000 a second
      hellos-unpaced     the same as fast as the bench can
      auth-replay        one Auth replayed from new source ports, 43 a second,
                         while newcomers try to sign in (max_users 32)
      history-unacked    30 users ask a page of 500 x 1 KiB and never ack
      chat-spam          throw-away users post 1 KiB server-wide messages at
                         the flood meter's limit; stored messages per second
      voice-flood        one user speaks 40,000 packets a second
      big-commands       4 connections that never sign in send 1 MiB commands
      reassembly         --hostile connections (default 90) leave a page
                         unacknowledged and 960 fragments behind a gap

    Every phase is bounded in time and in the number of requests.

OPTIONS
    --server PATH        sondalined to start (default: the one built beside
                         this program, ../app/sondalined)
    --attach HOST:PORT   use a running server; HOST must be a loopback
                         address. It must allow sign-in without a ticket,
                         have room for N+16 users, and the bench's channels
                         are left behind
    --pid PID            with --attach: the server's process, for CPU and
                         memory figures (without it they are not shown)
    --clients N          clients to sign in (default 200, at most 5000)
    --channels M         channels to create and fill (default 10)
    --speakers K         clients that speak (default 20), K/M per channel
    --seconds S          measured voice time per run (default 10), after two
                         seconds of warm-up in which the speakers start one
                         by one
    --chat RATE          also post RATE channel chat messages per second
                         over the whole fleet (default 0)
    --password P         server password the clients sign in with. With a
                         started server it is set from the start, so every
                         sign-in pays for the password check; without it the
                         bench sets a password only for the wrong-password
                         run, through the server console (or, if the console
                         does not take it, in the server's temporary
                         database, whose settings it reads at each sign-in)
    --no-wrong-password  skip the run with wrong-password sign-ins
    --saturate           after the main run, raise the number of speakers
                         (by a quarter each step) until more than 1 % is
                         lost, and print the highest clean rate
    --saturate-seconds S measured time per saturation step (default 3)
    --floor-datagrams D  datagrams in the seal-and-sendto floor loop
                         (default 200000)
    --ramp-limit SECONDS give up connecting after this long (default 600)
    --latency-log FILE   write every latency sample of the main run to FILE,
                         one line each: milliseconds since the run started,
                         then the latency in milliseconds
    --no-pin             leave CPU placement and scheduling alone: no
                         separate CPUs, no idle class (see NOTES)
    --ratio-pairs N      interleaved floor / server window pairs (default 5;
                         0 skips them)
    --ratio-seconds S    length of each server window (default 2)
    --attacks LIST       run these attacks (comma-separated, or all)
    --attack NAME        run this attack too (may be repeated)
    --attack-seconds S   how long each attack runs (default 4)
    --history-messages N messages stored for history-pages (default 1000000)
    --lock-seconds S     how long db-lock holds the lock (default 10)
    --hostile N          connections of the reassembly attack (default 90)
    --help               show this text

EXIT STATUS
    0 when every client signed in and every run completed, 1 otherwise,
    2 for a wrong command line. Figures are reported, never judged.

NOTES
    The bench's loop polls without sleeping, so it keeps one CPU busy. When the
    kernel wakes the server on that CPU, the server waits there for a time
    slice even if another CPU is idle, and the wait shows up as server latency.
    So the bench runs its loop on the last CPU it may use and starts the server
    on the others. With --attach, start the server away from that CPU yourself
    (for example with taskset). During the voice runs the loop also runs in
    the idle scheduling class, so that the kernel thread which completes
    loopback deliveries on its CPU is never kept waiting by it; on a busy
    machine this starves the bench, which the late-send count and the path
    without the server then show. The wrong-password client runs beside the
    bench's loop in the normal class.

    The bench and the server share the machine: run it on an otherwise idle
    machine and compare runs made the same way. The table also shows the
    latency of the same send-and-poll path without the server, which is what
    the bench and the kernel add by themselves.
)";
}

}  // namespace sondaline
