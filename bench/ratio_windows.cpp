/*
 * Measures the server's CPU cost per relayed voice packet against the per-datagram floor from
 * measureSealFloor, and its cost of receiving voice from speakers alone in their channels.
 * measureInterleaved alternates floor runs and voice trials on one ClientFleet and keeps per-pair
 * ratios. measureReceiveCost signs in solo speakers, then reads the server's CPU meter around an
 * idle pass and a sending pass of equal length, and its UDP drop counter around the sending pass.
 */
#include "bench/ratio_windows.h"

#include <memory>
#include <thread>

#include "base/text.h"
#include "bench/seal_floor.h"
#include "bench/udp_drops.h"
#include "bench/voice_payload.h"

namespace sondaline {
namespace {

constexpr int64_t kTimeoutMs = 5000;
constexpr int64_t kMillis = 1000000;
// Fleet members pumped per turn of the receive-cost loop, round robin through the whole fleet.
constexpr size_t kPumpChunk = 32;

FloorResult floorPlacedLikeTheServer(const std::vector<Endpoint>& listeners, const CpuPlan& cpus,
                                     uint64_t datagrams) {
  FloorResult result;
  // A fresh thread, pinned to the server's CPUs and back in the normal class, since threads
  // inherit both from the caller, which may hold the bench CPU and the idle class.
  std::thread floor([&] {
    if (cpus.benchCpu >= 0) (void)pinCallingThread(cpus.serverCpus);
    (void)useIdleClass(false);
    result = measureSealFloor(listeners, datagrams);
  });
  floor.join();
  return result;
}

}  // namespace

RatioWindows measureInterleaved(ClientFleet& fleet, const TrialSettings& trial,
                                const CpuMeter& meter, const CpuPlan& cpus, int pairs,
                                uint64_t floorDatagrams) {
  RatioWindows windows;
  const std::vector<Endpoint> listeners = fleet.localEndpoints();
  for (int pair = 0; pair < pairs; ++pair) {
    // Floor and trial alternate, so drift over the run touches both sides of each ratio alike.
    const FloorResult floor = floorPlacedLikeTheServer(listeners, cpus, floorDatagrams);
    fleet.settle(300);  // what the floor sent to the fleet's sockets
    TrialSettings settings = trial;
    settings.trial = trial.trial + static_cast<uint32_t>(pair);
    const TrialResult server = runVoiceTrial(fleet, settings, &meter);
    // Pairs without a CPU reading, with no deliveries or with no floor figure are dropped, so the
    // three vectors may be shorter than `pairs` but stay index-aligned.
    if (!server.serverCpuNanos || server.delivered == 0 || floor.nanosPerDatagram() <= 0) continue;
    const double perRelay =
        static_cast<double>(*server.serverCpuNanos) / static_cast<double>(server.delivered);
    windows.serverNanos.push_back(perRelay);
    windows.floorNanos.push_back(floor.nanosPerDatagram());
    // Example: 6000 ns of server CPU per delivered relay over a floor of 2000 ns per datagram
    // gives 3.0.
    windows.ratios.push_back(perRelay / floor.nanosPerDatagram());
  }
  return windows;
}

std::optional<ReceiveCost> measureReceiveCost(ClientFleet& fleet, const Endpoint& server,
                                              uint16_t serverPort, const CpuMeter& meter,
                                              int speakers, int perSecond, double seconds) {
  std::vector<std::unique_ptr<ChatClient>> solos;
  for (int i = 0; i < speakers; ++i) {
    auto client = std::make_unique<ChatClient>();
    // Solos bind 127.3.0.(2 + i), apart from the fleet's addresses.
    if (!client->open(formatText("127.3.0.%d", 2 + i), 0)) return std::nullopt;
    if (!client->connect(server, kTimeoutMs).ok) return std::nullopt;
    Command init("clientinit");
    init.set("name", formatText("solo%d", i));
    const std::optional<Command> welcome = client->signIn(init, kTimeoutMs);
    if (!welcome || welcome->name() != "welcome") return std::nullopt;
    Command create("createchannel");
    // The channel name carries the process id and the solo's index, so each solo creates a channel
    // of its own.
    create.set("name", formatText("solo-%d-%d", static_cast<int>(::getpid() % 100000), i));
    const std::optional<Command> created = client->request(create, kTimeoutMs);
    const std::optional<Command> announced = client->waitFor("channelcreated", kTimeoutMs);
    if (!created || created->getInt("id") != 0 || !announced) return std::nullopt;
    Command join("joinchannel");
    join.setUint("cid", announced->getUint("cid"));
    const std::optional<Command> joined = client->request(join, kTimeoutMs);
    if (!joined || joined->getInt("id") != 0) return std::nullopt;
    solos.push_back(std::move(client));
    // Pumping the fleet after each sign-in keeps its members reading the server's announcements.
    fleet.pumpAll(nullptr);
  }
  const Bytes payload = buildVoicePayload(VoiceStamp{});
  // The first packet of each makes the server announce it as talking to everybody.
  for (auto& solo : solos) solo->sendVoice(PacketType::Voice, payload);
  fleet.settle(500);

  ReceiveCost cost;
  cost.seconds = seconds;
  const auto window = static_cast<int64_t>(seconds * 1e9);
  size_t cursor = 0;
  const auto pumpSome = [&] {
    for (size_t n = 0; n < kPumpChunk && n < fleet.size(); ++n)
      fleet.pump(cursor++ % fleet.size(), nullptr);
    for (auto& solo : solos) {
      solo->poll(0);
      solo->notifications().clear();
    }
  };
  // The same loop without sending: the server's own background work over as long.
  const std::optional<int64_t> idleFrom = meter.read();
  for (const int64_t until = steadyNanos() + window; steadyNanos() < until;) pumpSome();
  const std::optional<int64_t> idleTo = meter.read();

  const std::optional<uint64_t> dropsBefore = udpDropsOnPort(serverPort);
  const std::optional<int64_t> cpuFrom = meter.read();
  const int64_t start = steadyNanos();
  for (int64_t now = start; now < start + window; now = steadyNanos()) {
    // Packets due so far, at whole elapsed milliseconds: 5000 a second after 250 ms makes 1250,
    // sent round robin over the solos.
    const auto due = static_cast<uint64_t>((now - start) / kMillis * perSecond / 1000);
    while (cost.sent < due) {
      solos[cost.sent % solos.size()]->sendVoice(PacketType::Voice, payload);
      ++cost.sent;
    }
    pumpSome();
  }
  fleet.settle(200);  // what is still queued at the server is received meanwhile
  const std::optional<int64_t> cpuTo = meter.read();
  const std::optional<uint64_t> dropsAfter = udpDropsOnPort(serverPort);
  if (!idleFrom || !idleTo || !cpuFrom || !cpuTo) return std::nullopt;
  // The idle reading is scaled to cover the 200 ms settle as well: 10 ms idle over a 2 s window
  // counts as 11 ms.
  cost.idleCpuNanos = (*idleTo - *idleFrom) * (window + 200 * kMillis) / window;
  cost.serverCpuNanos = *cpuTo - *cpuFrom;
  // dropped keeps its default unless both drop readings were available.
  if (dropsBefore && dropsAfter) cost.dropped = *dropsAfter - *dropsBefore;
  for (auto& solo : solos) solo->disconnect("bench done");
  return cost;
}

}  // namespace sondaline
