#include "protocol/datagram_batch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sondaline {
namespace {

using Stop = SendStep::Stop;

// Five datagrams whose single byte is their index, so each offered front shows where
// it starts.
struct FiveDatagrams {
  FiveDatagrams() {
    for (uint8_t i = 0; i < 5; ++i) {
      bytes[i] = i;
      Endpoint to;
      to.address[0] = 1;
      to.length = 1;
      batch.push_back({to, std::span<const uint8_t>(&bytes[i], 1)});
    }
  }
  uint8_t bytes[5] = {};
  std::vector<OutgoingDatagram> batch;
};

TEST(SendInSteps, CarriesOnAfterPartialSendsSkipsRefusalsAndStopsWhenFull) {
  struct Offer {
    uint8_t first;
    size_t size;
    bool operator==(const Offer&) const = default;
  };
  struct Case {
    const char* name;
    std::vector<SendStep> steps;
    BatchSendResult expected;
    std::vector<Offer> offers;
  };
  const Case cases[] = {
      {"all at once", {{.sent = 5}}, {.sent = 5}, {{0, 5}}},
      {"partial, then the rest", {{.sent = 2}, {.sent = 3}}, {.sent = 5}, {{0, 5}, {2, 3}}},
      {"partial, the next refused, then the rest",
       {{.sent = 2}, {.stop = Stop::Refused}, {.sent = 2}},
       {.sent = 4, .refused = 1},
       {{0, 5}, {2, 3}, {3, 2}}},
      {"partial, then the buffer is full",
       {{.sent = 2}, {.stop = Stop::WouldBlock}},
       {.sent = 2, .unsent = 3},
       {{0, 5}, {2, 3}}},
      {"full at once", {{.stop = Stop::WouldBlock}}, {.unsent = 5}, {{0, 5}}},
      {"every one refused",
       {{.stop = Stop::Refused},
        {.stop = Stop::Refused},
        {.stop = Stop::Refused},
        {.stop = Stop::Refused},
        {.stop = Stop::Refused}},
       {.refused = 5},
       {{0, 5}, {1, 4}, {2, 3}, {3, 2}, {4, 1}}},
      {"interrupted, then sent",
       {{.stop = Stop::Interrupted}, {.sent = 5}},
       {.sent = 5},
       {{0, 5}, {0, 5}}},
      {"interrupted until retries run out",
       {{.stop = Stop::Interrupted},
        {.stop = Stop::Interrupted},
        {.stop = Stop::Interrupted},
        {.stop = Stop::Interrupted}},
       {.unsent = 5},
       {{0, 5}, {0, 5}, {0, 5}, {0, 5}}},
      {"a step claiming more than offered", {{.sent = 9}}, {.sent = 5}, {{0, 5}}},
      {"a step that neither sent nor said why", {{}}, {.unsent = 5}, {{0, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FiveDatagrams five;
    std::vector<Offer> offers;
    size_t nextStep = 0;
    const BatchSendResult result =
        sendInSteps(five.batch, [&](std::span<const OutgoingDatagram> front) {
          offers.push_back({front.front().bytes.front(), front.size()});
          // A script that runs out would loop for ever: fail loudly instead.
          if (nextStep == c.steps.size()) return SendStep{.stop = Stop::WouldBlock};
          return c.steps[nextStep++];
        });
    EXPECT_EQ(result.sent, c.expected.sent);
    EXPECT_EQ(result.refused, c.expected.refused);
    EXPECT_EQ(result.unsent, c.expected.unsent);
    EXPECT_EQ(nextStep, c.steps.size());
    EXPECT_EQ(offers, c.offers);
  }
}

TEST(SendInSteps, EmptyBatchMakesNoCall) {
  int calls = 0;
  const BatchSendResult result = sendInSteps({}, [&](std::span<const OutgoingDatagram>) {
    ++calls;
    return SendStep{.sent = 1};
  });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(result.sent + result.refused + result.unsent, 0u);
}

TEST(ReceiveSlots, GivesEachSlotItsOwnBufferThatSurvivesAMove) {
  ReceiveSlots slots(3, 16);
  ASSERT_EQ(slots.slots().size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(slots.slots()[i].buffer.size(), 16u);
    slots.slots()[i].buffer[15] = static_cast<uint8_t>(i + 1);
  }
  // Neighbours do not overlap: each last byte is still its own.
  ReceiveSlots moved(std::move(slots));
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(moved.slots()[i].buffer[15], i + 1);
    EXPECT_EQ(moved.slots()[i].length, 0u);
  }
}

}  // namespace
}  // namespace sondaline
