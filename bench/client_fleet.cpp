/*
 * Builds and drives a fleet of chat clients for the benchmark, each bound to its own loopback
 * address on a shared port number. `grow` connects and signs in members one at a time.
 * `placeInChannels` creates channels and spreads members across them round-robin. `pump`,
 * `pumpAll` and `settle` poll clients, discard notifications and hand voice payloads to an
 * optional callback. `members_` and `channelIds_` are the shared state: `channelMembers` relies on
 * the channel ids that `placeInChannels` recorded and on each member's stored channel id.
 */
#include "bench/client_fleet.h"

#include "base/text.h"
#include "bench/process_stats.h"

namespace sondaline {
namespace {

// `grow` gives up after this many failures in a row; each success resets the count.
constexpr int kMaxFailuresInARow = 5;
// Pump everybody this often while growing or moving, so that the announcements each
// join causes are acknowledged before the server's send windows fill.
constexpr int kPumpEvery = 16;
constexpr int kPortAttempts = 32;

}  // namespace

// Uses 253 addresses per block, last byte 2 to 254: index 300 gives block 1, last byte 49. The
// block wraps at 256, so the same addresses come back after 64,768 indexes.
std::string loopbackAddress(size_t index, int secondByte) {
  // Counting from .2 in the last byte; .0 and .255 are skipped, 254 usable per block.
  const size_t block = index / 253;
  const size_t last = 2 + index % 253;  // 2 .. 254
  return formatText("127.%d.%zu.%zu", secondByte, block % 256, last);
}

ClientFleet::ClientFleet(const Endpoint& server, std::string password, int64_t timeoutMs)
    : server_(server), password_(std::move(password)), timeoutMs_(timeoutMs) {}

// Every call uses up a new address, even when it fails. The first call probes for a free port, and
// each member then tries that port and the next 31, stopping if the number wraps to 0.
bool ClientFleet::openMember(ChatClient& client, Endpoint& local) {
  const std::string address = loopbackAddress(nextAddress_++);
  if (port_ == 0) {
    // Borrow a free port number from the first address; every member then uses it.
    UdpSocket probe;
    if (!probe.open(address, 0)) return false;
    port_ = probe.localPort();
    probe.close();
  }
  for (int attempt = 0; attempt < kPortAttempts; ++attempt) {
    const auto port = static_cast<uint16_t>(port_ + attempt);
    if (port == 0) break;
    if (client.open(address, port)) {
      const std::optional<Endpoint> endpoint = resolveEndpoint(address, port);
      if (!endpoint) return false;
      local = *endpoint;
      return true;
    }
  }
  return false;
}

// The deadline is checked before each attempt, so one attempt already under way can run past it.
GrowResult ClientFleet::grow(int count, int64_t deadlineNanos) {
  GrowResult result;
  const int64_t started = steadyNanos();
  int failuresInARow = 0;
  const auto fail = [&](const std::string& why) {
    ++result.failed;
    ++failuresInARow;
    if (result.firstError.empty()) result.firstError = why;
  };
  for (int i = 0; i < count && failuresInARow < kMaxFailuresInARow; ++i) {
    if (steadyNanos() > deadlineNanos) {
      if (result.firstError.empty()) result.firstError = "time limit reached";
      break;
    }
    FleetMember member;
    member.client = std::make_unique<ChatClient>();
    if (!openMember(*member.client, member.local)) {
      fail("cannot bind a loopback address: " + member.client->lastError());
      continue;
    }
    const ConnectResult connected = member.client->connect(server_, timeoutMs_);
    if (!connected.ok) {
      fail("connect: " + connected.reason);
      continue;
    }
    Command init("clientinit");
    // The name comes from the member count, so it is unique within this fleet.
    init.set("name", formatText("b%zu", members_.size()));
    if (!password_.empty()) init.set("password", password_);
    const std::optional<Command> reply = member.client->signIn(init, timeoutMs_);
    if (!reply || reply->name() != "welcome") {
      fail("sign-in: " + (reply ? reply->getString("msg") : std::string("no answer")));
      continue;
    }
    member.cid = reply->getUint("cid");
    // Clears the queue so the sign-in's notifications do not pile up before the first pump.
    member.client->notifications().clear();
    members_.push_back(std::move(member));
    ++result.added;
    failuresInARow = 0;
    // Pumps the whole fleet after every 16th member.
    if (members_.size() % kPumpEvery == 0) pumpAll(nullptr);
  }
  result.wallNanos = steadyNanos() - started;
  return result;
}

bool ClientFleet::placeInChannels(int channels, const std::string& prefix, std::string& error) {
  if (members_.empty() || channels < 1) {
    error = "nobody to place";
    return false;
  }
  channelIds_.clear();
  for (int k = 0; k < channels; ++k) {
    // Creators rotate over the members.
    ChatClient& creator = *members_[static_cast<size_t>(k) % members_.size()].client;
    Command create("createchannel");
    create.set("name", formatText("%s-%d", prefix.c_str(), k + 1));
    const std::optional<Command> reply = creator.request(create, timeoutMs_);
    // An id of 0 in the reply marks success.
    if (!reply || reply->getInt("id") != 0) {
      error = "creating a channel: " + (reply ? reply->getString("msg") : std::string("no answer"));
      return false;
    }
    uint64_t cid = 0;
    for (const Command& command : creator.notifications()) {
      // The channel id is read from the creator's channelcreated notification; if several arrived,
      // the last one wins.
      if (command.name() == "channelcreated") cid = command.getUint("cid");
    }
    creator.notifications().clear();
    if (cid == 0) {
      error = "the server did not say which channel it created";
      return false;
    }
    channelIds_.push_back(cid);
    pumpAll(nullptr);
  }
  for (size_t i = 0; i < members_.size(); ++i) {
    // Member i joins channel i % channels: 7 members in 3 channels gives 3, 2 and 2.
    const uint64_t target = channelIds_[i % channelIds_.size()];
    Command join("joinchannel");
    join.setUint("cid", target);
    const std::optional<Command> reply = members_[i].client->request(join, timeoutMs_);
    if (!reply || reply->getInt("id") != 0) {
      error = "joining a channel: " + (reply ? reply->getString("msg") : std::string("no answer"));
      return false;
    }
    // Overwrites the id from the welcome reply; from here on `cid` holds the channel, which
    // `channelMembers` matches on.
    members_[i].cid = target;
    if ((i + 1) % kPumpEvery == 0) pumpAll(nullptr);
  }
  return true;
}

void ClientFleet::pump(size_t index, const VoiceHandler& onVoice) {
  ChatClient& client = *members_[index].client;
  // Polls with a zero wait; notifications are dropped so that only voice is passed on.
  client.poll(0);
  client.notifications().clear();
  auto& voice = client.voice();
  if (voice.empty()) return;
  // One timestamp covers every packet taken in this poll.
  const int64_t receivedAt = steadyNanos();
  if (onVoice) {
    for (const VoicePacket& packet : voice) onVoice(index, packet.payload, receivedAt);
  }
  voice.clear();
}

void ClientFleet::pumpAll(const VoiceHandler& onVoice) {
  for (size_t i = 0; i < members_.size(); ++i) pump(i, onVoice);
}

// Busy-pumps the whole fleet until the time runs out.
void ClientFleet::settle(int64_t millis) {
  const int64_t until = steadyNanos() + millis * 1000000;
  while (steadyNanos() < until) pumpAll(nullptr);
}

std::vector<std::vector<size_t>> ClientFleet::channelMembers() const {
  std::vector<std::vector<size_t>> lists(channelIds_.size());
  for (size_t i = 0; i < members_.size(); ++i) {
    for (size_t k = 0; k < channelIds_.size(); ++k) {
      if (members_[i].cid == channelIds_[k]) lists[k].push_back(i);
    }
  }
  return lists;
}

std::vector<Endpoint> ClientFleet::localEndpoints() const {
  std::vector<Endpoint> endpoints;
  for (const FleetMember& member : members_) endpoints.push_back(member.local);
  return endpoints;
}

int ClientFleet::connectedCount() const {
  int connected = 0;
  for (const FleetMember& member : members_) connected += member.client->isConnected() ? 1 : 0;
  return connected;
}

// Sends disconnect only to clients still connected, then pumps for 300 ms to take the replies.
void ClientFleet::disconnectAll() {
  for (FleetMember& member : members_) {
    if (!member.client->isConnected()) continue;
    Command bye("disconnect");
    bye.set("msg", "bench done");
    member.client->send(bye);
  }
  settle(300);
}

}  // namespace sondaline
