/*
 * Runs three signed-in clients on one background thread and measures what they experience while
 * the server is under load. join signs them in and builds the talkers' channel, start launches
 * run(), and beginCounting and endCounting bracket which voice and requests are tagged as counted.
 * finish drains, joins the thread, probes each client and returns the tallies. Until that join,
 * run() alone writes result_, the samples and departures_; counting_ and stop_ are the only state
 * both threads touch meanwhile.
 */
#include "bench/innocent_group.h"

#include <chrono>

#include "base/text.h"
#include "bench/process_stats.h"
#include "bench/voice_payload.h"

namespace sondaline {
namespace {

// Nanoseconds per millisecond; the intervals below are in nanoseconds, so voice every 20 ms is 50
// packets a second.
constexpr int64_t kMillis = 1000000;
constexpr int64_t kVoiceInterval = 20 * kMillis;
constexpr int64_t kRequestInterval = 500 * kMillis;
constexpr int64_t kBystanderInterval = 1000 * kMillis;
// Written into every voice stamp so run() counts only packets that carry it, ignoring other voice
// relayed to the talkers.
constexpr uint32_t kTrial = 0x1A2B;
constexpr auto kRoundPause = std::chrono::microseconds(200);

// A server busy with an attack's backlog may answer late; one that dropped a client
// silently never does.
constexpr int64_t kProbeTimeoutMs = 15000;

}  // namespace

InnocentGroup::InnocentGroup(const Endpoint& server, std::string password)
    : server_(server), password_(std::move(password)) {}

InnocentGroup::~InnocentGroup() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

bool InnocentGroup::join(int64_t timeoutMs, std::string& error) {
  // Each client binds 127.9.0.(2 + index) with port 0, connects, and must get "welcome" back; any
  // failure sets `error` and ends join.
  const auto signIn = [&](std::unique_ptr<ChatClient>& client, int index) {
    client = std::make_unique<ChatClient>();
    if (!client->open(formatText("127.9.0.%d", 2 + index), 0)) {
      error = "cannot bind: " + client->lastError();
      return false;
    }
    const ConnectResult connected = client->connect(server_, timeoutMs);
    if (!connected.ok) {
      error = "innocent connect: " + connected.reason;
      return false;
    }
    Command init("clientinit");
    init.set("name", formatText("innocent%d", index));
    if (!password_.empty()) init.set("password", password_);
    const std::optional<Command> reply = client->signIn(init, timeoutMs);
    if (!reply || reply->name() != "welcome") {
      error = "innocent sign-in: " + (reply ? reply->getString("msg") : std::string("no answer"));
      return false;
    }
    return true;
  };
  if (!signIn(talkers_[0], 0) || !signIn(talkers_[1], 1) || !signIn(bystander_, 2)) return false;
  Command create("createchannel");
  create.set("name", "innocents");
  const std::optional<Command> created = talkers_[0]->request(create, timeoutMs);
  // The cid comes from the "channelcreated" announcement; a reply id other than 0 counts as
  // refusal.
  const std::optional<Command> announced = talkers_[0]->waitFor("channelcreated", timeoutMs);
  if (!created || created->getInt("id") != 0 || !announced) {
    error =
        "innocents' channel: " + (created ? created->getString("msg") : std::string("no answer"));
    return false;
  }
  channel_ = announced->getUint("cid");
  for (auto& talker : talkers_) {
    Command join("joinchannel");
    join.setUint("cid", channel_);
    const std::optional<Command> reply = talker->request(join, timeoutMs);
    if (!reply || reply->getInt("id") != 0) {
      error = "innocents joining: " + (reply ? reply->getString("msg") : std::string("no answer"));
      return false;
    }
  }
  // Clears what joining left queued, so commandsReceived in run() counts only later traffic and
  // the bystander starts empty.
  for (auto& talker : talkers_) talker->notifications().clear();
  bystander_->poll(0);
  bystander_->notifications().clear();
  return true;
}

void InnocentGroup::start() {
  stop_ = false;
  thread_ = std::thread([this] { run(); });
}

void InnocentGroup::beginCounting() {
  counting_ = true;
}

void InnocentGroup::endCounting() {
  counting_ = false;
}

InnocentResult InnocentGroup::finish(int64_t drainMs) {
  std::this_thread::sleep_for(std::chrono::milliseconds(drainMs));
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  result_.voice = voiceSamples_.summary();
  result_.requests = requestSamples_.summary();
  // Whether the server still serves each of them: it may have dropped one without a
  // word to it (the others hear "userleft"), so only an answer tells. All three ask at
  // once and are pumped together.
  ChatClient* const all[3] = {talkers_[0].get(), talkers_[1].get(), bystander_.get()};
  // Each probe carries its own return code, and an "error" command echoing that code counts as the
  // answer, whatever its id.
  std::string codes[3];
  bool answered[3] = {false, false, false};
  for (int i = 0; i < 3; ++i) {
    codes[i] = formatText("probe%d", i);
    Command probe = i < 2 ? Command("joinchannel") : Command("history");
    if (i < 2) probe.setUint("cid", channel_);
    if (i == 2) probe.setInt("limit", 1);
    probe.set("return_code", codes[i]);
    all[i]->send(probe);
  }
  const int64_t deadline = steadyNanos() + kProbeTimeoutMs * kMillis;
  // Polls the three in turn, skipping closed ones, until all have answered or 15 s have passed;
  // voice and other commands are discarded.
  while (steadyNanos() < deadline && !(answered[0] && answered[1] && answered[2])) {
    for (int i = 0; i < 3; ++i) {
      if (!all[i]->isConnected()) continue;
      all[i]->poll(1);
      for (const Command& command : all[i]->notifications()) {
        if (command.name() == "error" && command.getString("return_code") == codes[i]) {
          answered[i] = true;
        }
      }
      all[i]->notifications().clear();
      all[i]->voice().clear();
    }
  }
  // A heard departure wins over the socket's own close reason, which wins over the timeout text.
  const auto reasonFor = [&](int i) {
    const auto found = departures_.find(all[i]->clid());
    if (found != departures_.end()) return found->second;
    if (!all[i]->isConnected()) return all[i]->closeReason();
    return formatText("no answer within %lld s", static_cast<long long>(kProbeTimeoutMs / 1000));
  };
  for (int i = 0; i < 2; ++i) {
    // When both talkers fail, talker 1's reason overwrites talker 0's.
    if (!answered[i] || departures_.contains(all[i]->clid())) {
      result_.disconnected = true;
      result_.disconnectReason = reasonFor(i);
    }
  }
  result_.bystanderDisconnected = !answered[2] || departures_.contains(all[2]->clid());
  return result_;
}

void InnocentGroup::run() {
  int64_t nextVoice[2];
  int64_t nextRequest[2];
  uint32_t sequence[2] = {0, 0};
  const int64_t begin = steadyNanos();
  for (int t = 0; t < 2; ++t) {
    // Talker 1 starts half an interval later, 10 ms for voice and 250 ms for requests, offsetting
    // the two streams.
    nextVoice[t] = begin + t * kVoiceInterval / 2;
    nextRequest[t] = begin + t * kRequestInterval / 2;
  }
  int64_t nextBystander = begin + kBystanderInterval;
  std::map<std::string, int64_t> pending;  // return code -> sent at
  uint64_t nextCode = 1;

  while (!stop_) {
    const int64_t now = steadyNanos();
    // Read once per round, so all stamps and requests of a round agree on whether they count.
    const bool counting = counting_;
    for (int t = 0; t < 2; ++t) {
      ChatClient& talker = *talkers_[t];
      if (now >= nextVoice[t]) {
        VoiceStamp stamp;
        stamp.speaker = static_cast<uint32_t>(t);
        stamp.sequence = sequence[t]++;
        stamp.trial = kTrial;
        stamp.counted = counting;
        stamp.sentAtNanos = steadyNanos();
        talker.sendVoice(PacketType::Voice, buildVoicePayload(stamp));
        if (counting) ++result_.voiceSent;
        nextVoice[t] += kVoiceInterval;
        // Fallen more than an interval behind, the schedule restarts from now instead of bursting
        // to catch up: due at 100 ms with now 150 ms gives 120 < 150, so next is 170 ms.
        if (nextVoice[t] < now) nextVoice[t] = now + kVoiceInterval;
      }
      // Requests go out only while counting; each gets a fresh return code "i<n>" recorded in
      // pending with its send time.
      if (counting && now >= nextRequest[t]) {
        const std::string code = formatText("i%llu", static_cast<unsigned long long>(nextCode++));
        Command join("joinchannel");
        join.setUint("cid", channel_);
        join.set("return_code", code);
        talker.send(join);
        pending[code] = steadyNanos();
        ++result_.requestsSent;
        nextRequest[t] += kRequestInterval;
        if (nextRequest[t] < now) nextRequest[t] = now + kRequestInterval;
      }
    }
    for (auto& talker : talkers_) {
      talker->poll(0);
      const int64_t arrived = steadyNanos();
      for (const VoicePacket& packet : talker->voice()) {
        const std::optional<VoiceStamp> stamp = readRelayedStamp(packet.payload);
        // Skipped: payloads without a stamp, another trial's, and those sent while counting was
        // off.
        if (!stamp || stamp->trial != kTrial || !stamp->counted) continue;
        ++result_.voiceReceived;
        voiceSamples_.add(arrived - stamp->sentAtNanos);
      }
      talker->voice().clear();
      auto& commands = talker->notifications();
      for (auto it = commands.begin(); it != commands.end();) {
        if (it->name() == "userleft") {
          const auto clid = static_cast<uint16_t>(it->getUint("clid"));
          for (const ChatClient* ours : {talkers_[0].get(), talkers_[1].get(), bystander_.get()}) {
            // Only departures of our three are kept, keyed by client id, for finish to report.
            if (ours->clid() == clid) departures_[clid] = it->getString("msg");
          }
        }
        if (it->name() == "error") {
          // An error echoing a pending code answers a request; other errors are neither timed nor
          // counted as commands.
          const auto found = pending.find(it->getString("return_code"));
          if (found != pending.end()) {
            requestSamples_.add(arrived - found->second);
            ++result_.requestsAnswered;
            pending.erase(found);
          }
        } else {
          ++result_.commandsReceived;
        }
        it = commands.erase(it);
      }
    }
    if (now >= nextBystander) {
      bystander_->poll(0);
      bystander_->notifications().clear();
      bystander_->voice().clear();
      nextBystander += kBystanderInterval;
    }
    std::this_thread::sleep_for(kRoundPause);
  }
  const int64_t end = steadyNanos();
  // Requests still pending at the end enter the samples with their age then, so lost answers raise
  // the percentiles instead of vanishing.
  for (const auto& [code, sentAt] : pending) requestSamples_.add(end - sentAt);
}

}  // namespace sondaline
