/*
 * Checks that BatchingSender passes datagrams straight to the socket when it is not holding, and
 * while holding copies them into a queue that flush() hands over in batches. Each batch is bounded
 * by a datagram count and a byte total. A datagram too large for any batch goes out alone, after
 * whatever was queued before it. The FakeSocket logs every call as "single" or "batch N" and can
 * accept only part of a batch. The tests also cover the Pass scope, flushing on destruction, and
 * refusal of an empty Endpoint.
 */
#include "protocol/batching_sender.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"

namespace sondaline {
namespace {

// The single address byte carries the id, so FakeSocket can log a destination as that one byte.
// Length 1 keeps it apart from a default Endpoint{}, which the sender refuses.
Endpoint peer(uint8_t id) {
  Endpoint endpoint;
  endpoint.address[0] = id;
  endpoint.length = 1;
  return endpoint;
}

// A socket layer that records every call and takes at most `room` datagrams of a batch.
class FakeSocket : public BatchDatagramSender {
 public:
  struct Sent {
    uint8_t peer;
    std::string text;
    bool operator==(const Sent&) const = default;
  };

  // This is logged as "single" so the tests can tell a direct send from a batched one. It always
  // reports success.
  bool sendTo(const Endpoint& to, std::span<const uint8_t> bytes) override {
    calls.push_back("single");
    sent.push_back({to.address[0], asText(bytes)});
    return true;
  }
  // The logged size is the full batch, even when only part is taken. With room 2 and five
  // datagrams, it logs "batch 5" and returns sent 2, unsent 3.
  BatchSendResult sendBatch(std::span<const OutgoingDatagram> batch) override {
    calls.push_back("batch " + std::to_string(batch.size()));
    const size_t taken = std::min(batch.size(), room);
    for (size_t i = 0; i < taken; ++i) {
      sent.push_back({batch[i].to.address[0], asText(batch[i].bytes)});
    }
    return {.sent = taken, .unsent = batch.size() - taken};
  }

  // SIZE_MAX lets every batch be taken whole. Tests lower it to force a partial send.
  size_t room = SIZE_MAX;
  std::vector<std::string> calls;
  std::vector<Sent> sent;
};

TEST(BatchingSender, QueuesCopiesDuringAPassAndSendsThemWithOneCall) {
  FakeSocket socket;
  BatchingSender sender(socket);
  sender.hold();
  // One scratch buffer rewritten between sends, as a Connection seals into its own.
  std::string scratch;
  for (uint8_t id = 1; id <= 3; ++id) {
    // The same string is overwritten before each later sendTo. The expected texts below hold only
    // if the sender copied the bytes when it queued them.
    scratch = "datagram " + std::to_string(id);
    EXPECT_TRUE(sender.sendTo(peer(id), asBytes(scratch)));
  }
  EXPECT_TRUE(socket.calls.empty());
  EXPECT_EQ(sender.queuedCount(), 3u);

  // A single flush sends the whole queue in one sendBatch call, because three datagrams fit both
  // default limits.
  const BatchSendResult pass = sender.flush();
  EXPECT_EQ(pass.sent, 3u);
  EXPECT_EQ(socket.calls, std::vector<std::string>{"batch 3"});
  const std::vector<FakeSocket::Sent> expected = {
      {1, "datagram 1"}, {2, "datagram 2"}, {3, "datagram 3"}};
  EXPECT_EQ(socket.sent, expected);

  // Outside a pass nothing waits.
  EXPECT_FALSE(sender.holding());
  EXPECT_TRUE(sender.sendTo(peer(4), asBytes("now")));
  EXPECT_EQ(socket.calls.back(), "single");
  EXPECT_EQ(sender.sentCount(), 4u);
}

TEST(BatchingSender, AFullQueueIsSentBeforeTheNextDatagram) {
  struct Case {
    const char* name;
    size_t maxDatagrams;
    size_t maxBytes;
    size_t datagramBytes;
    size_t count;
    std::vector<std::string> calls;
  };
  // Count or bytes, whichever fills first, closes a batch. Five with a cap of 4 give "batch 4"
  // then "batch 1". With 40-byte datagrams and 100 bytes, two make 80 and a third would make 120,
  // so two batches. Two 50-byte datagrams fill exactly 100 and go as one batch.
  const Case cases[] = {
      {"empty pass", 4, 1000, 10, 0, {}},
      {"exactly the limit", 4, 1000, 10, 4, {"batch 4"}},
      {"one more", 4, 1000, 10, 5, {"batch 4", "batch 1"}},
      {"twice the limit", 4, 1000, 10, 8, {"batch 4", "batch 4"}},
      {"bytes fill first", 100, 100, 40, 3, {"batch 2", "batch 1"}},
      {"bytes exactly full", 100, 100, 50, 2, {"batch 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSocket socket;
    BatchingSender sender(socket, c.maxDatagrams, c.maxBytes);
    sender.hold();
    std::vector<std::string> texts;
    for (size_t i = 0; i < c.count; ++i) {
      // Writing the index over the front of each text makes every datagram distinct, so delivery
      // order can be checked one by one.
      std::string text(c.datagramBytes, 'a');
      text.replace(0, std::to_string(i).size(), std::to_string(i));
      texts.push_back(text);
      EXPECT_TRUE(sender.sendTo(peer(1), asBytes(text)));
    }
    const BatchSendResult pass = sender.flush();
    EXPECT_EQ(pass.sent, c.count);
    EXPECT_EQ(socket.calls, c.calls);
    ASSERT_EQ(socket.sent.size(), c.count);
    for (size_t i = 0; i < c.count; ++i) EXPECT_EQ(socket.sent[i].text, texts[i]);
  }
}

TEST(BatchingSender, OversizedDatagramGoesOutAfterWhatWasQueued) {
  FakeSocket socket;
  BatchingSender sender(socket, 4, 100);
  sender.hold();
  EXPECT_TRUE(sender.sendTo(peer(1), asBytes("small")));
  // At 150 bytes this can never fit the 100-byte limit. The queued "small" goes first as "batch
  // 1", then this goes as "single", and "after" waits for flush.
  const std::string big(150, 'b');
  EXPECT_TRUE(sender.sendTo(peer(2), asBytes(big)));
  EXPECT_TRUE(sender.sendTo(peer(3), asBytes("after")));
  EXPECT_EQ(sender.flush().sent, 3u);
  EXPECT_EQ(socket.calls, (std::vector<std::string>{"batch 1", "single", "batch 1"}));
  ASSERT_EQ(socket.sent.size(), 3u);
  EXPECT_EQ(socket.sent[0].text, "small");
  EXPECT_EQ(socket.sent[1].text, big);
  EXPECT_EQ(socket.sent[2].text, "after");
}

TEST(BatchingSender, WhatTheSocketHasNoRoomForIsReportedAndDropped) {
  FakeSocket socket;
  // The socket takes two of each batch, so three of the five datagrams come back unsent.
  socket.room = 2;
  BatchingSender sender(socket);
  sender.hold();
  for (uint8_t id = 1; id <= 5; ++id) {
    EXPECT_TRUE(sender.sendTo(peer(id), asBytes("x")));
  }
  const BatchSendResult pass = sender.flush();
  EXPECT_EQ(pass.sent, 2u);
  EXPECT_EQ(pass.unsent, 3u);
  // What the socket did not take is counted as dropped and removed from the queue, not kept for a
  // retry.
  EXPECT_EQ(sender.droppedCount(), 3u);
  EXPECT_EQ(sender.queuedCount(), 0u);

  // The next pass carries only its own datagrams: the remainder is not resent.
  socket.room = SIZE_MAX;
  sender.hold();
  EXPECT_TRUE(sender.sendTo(peer(9), asBytes("next")));
  EXPECT_EQ(sender.flush().sent, 1u);
  EXPECT_EQ(socket.calls.back(), "batch 1");
  EXPECT_EQ(socket.sent.back(), (FakeSocket::Sent{9, "next"}));
}

TEST(BatchingSender, APassFlushesWhenItEnds) {
  FakeSocket socket;
  BatchingSender sender(socket);
  {
    // The Pass starts holding when built and flushes when the scope ends.
    const BatchingSender::Pass pass(sender);
    EXPECT_TRUE(sender.holding());
    EXPECT_TRUE(sender.sendTo(peer(1), asBytes("a")));
    EXPECT_TRUE(sender.sendTo(peer(2), asBytes("b")));
    EXPECT_TRUE(socket.calls.empty());
  }
  EXPECT_FALSE(sender.holding());
  EXPECT_EQ(socket.calls, std::vector<std::string>{"batch 2"});
}

TEST(BatchingSender, RefusesNoAddressAndSendsTheRestWhenDestroyed) {
  FakeSocket socket;
  {
    BatchingSender sender(socket);
    sender.hold();
    // A default Endpoint is refused with false and never queued.
    EXPECT_FALSE(sender.sendTo(Endpoint{}, asBytes("nowhere")));
    EXPECT_EQ(sender.queuedCount(), 0u);
    EXPECT_TRUE(sender.sendTo(peer(1), asBytes("last words")));
  }
  // Destroying the sender while holding flushes the queue as one batch.
  EXPECT_EQ(socket.calls, std::vector<std::string>{"batch 1"});
  EXPECT_EQ(socket.sent, (std::vector<FakeSocket::Sent>{{1, "last words"}}));
}

}  // namespace
}  // namespace sondaline
