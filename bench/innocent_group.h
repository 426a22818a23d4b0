#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "bench/latency_samples.h"
#include "client/chat_client.h"
#include "protocol/endpoint.h"

namespace sondaline {

struct InnocentResult {
  uint64_t voiceSent = 0;      // counted packets of both talkers
  uint64_t voiceReceived = 0;  // of those, arrived at the other talker
  LatencySummary voice;        // send to arrival
  uint64_t requestsSent = 0;
  uint64_t requestsAnswered = 0;
  // Send to answer; a request still unanswered at the end counts with its age then.
  LatencySummary requests;
  uint64_t commandsReceived = 0;  // everything else the two talkers were sent
  // Either talker: its connection closed, the others heard it leave, or it got no
  // answer at the end.
  bool disconnected = false;
  std::string disconnectReason;
  bool bystanderDisconnected = false;

  [[nodiscard]] double voiceLoss() const {
    return voiceSent > 0 ? 1.0 - static_cast<double>(voiceReceived) / static_cast<double>(voiceSent)
                         : 0;
  }
};

// Users who only want to talk while somebody else attacks the server: two talkers in a
// channel of their own send each other 50 voice packets a second and two simple
// requests a second each (joining the channel they are in, answered with error 12
// without writing anything), and a bystander in the first channel reads its socket
// only once a second, like a client on a slow link. All run on one thread of their own
// that sleeps between rounds, so the attack's threads get the rest of the CPU.
class InnocentGroup {
 public:
  InnocentGroup(const Endpoint& server, std::string password);
  ~InnocentGroup();
  InnocentGroup(const InnocentGroup&) = delete;
  InnocentGroup& operator=(const InnocentGroup&) = delete;

  // Signs the three in from 127.9.0.x and makes the talkers' channel. False with `error`.
  [[nodiscard]] bool join(int64_t timeoutMs, std::string& error);
  // Starts the thread; voice flows but nothing is counted yet.
  void start();
  void beginCounting();
  // No more counted voice or requests; what is on its way may still arrive.
  void endCounting();
  // Keeps receiving for `drainMs`, then stops the thread.
  [[nodiscard]] InnocentResult finish(int64_t drainMs);

 private:
  void run();

  Endpoint server_;
  std::string password_;
  std::unique_ptr<ChatClient> talkers_[2];
  std::unique_ptr<ChatClient> bystander_;
  uint64_t channel_ = 0;
  std::atomic<bool> counting_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  InnocentResult result_;
  LatencySamples voiceSamples_;
  LatencySamples requestSamples_;
  // Ours that the others heard leave ("userleft"), with its text.
  std::map<uint16_t, std::string> departures_;
};

}  // namespace sondaline
