// The pieces of sondaline-bench whose faults would not show in its output: a wrong
// offset or a wrong percentile still prints plausible figures.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "base/text.h"
#include "bench/bench_options.h"
#include "bench/client_fleet.h"
#include "bench/latency_samples.h"
#include "bench/report_table.h"
#include "bench/spread.h"
#include "bench/voice_payload.h"

namespace sondaline {
namespace {

// The server's relay layout: bytes 0-1, the speaker's clid, then byte 2 and the audio.
Bytes relayedBy(uint16_t clid, const Bytes& payload) {
  // The result is two bytes longer than the payload: the clid goes big-endian into bytes 2 and 3,
  // so 0xBEEF becomes 0xBE then 0xEF, and everything from payload byte 2 onward moves up by two.
  Bytes relayed(payload.size() + 2);
  relayed[0] = payload[0];
  relayed[1] = payload[1];
  relayed[2] = static_cast<uint8_t>(clid >> 8);
  relayed[3] = static_cast<uint8_t>(clid);
  std::copy(payload.begin() + 2, payload.end(), relayed.begin() + 4);
  return relayed;
}

// Speaker 4000000001 is above the signed 32-bit range and the eight bytes of sentAtNanos all
// differ, so a narrowed field or a byte-order slip would change the values read back.
TEST(BenchVoicePayload, StampSurvivesTheRelayLayout) {
  VoiceStamp stamp;
  stamp.speaker = 4000000001u;
  stamp.sequence = 77;
  stamp.trial = 12;
  stamp.counted = true;
  stamp.sentAtNanos = 0x0123456789ABCDEFll;
  const Bytes payload = buildVoicePayload(stamp);
  ASSERT_EQ(payload.size(), kBenchVoicePayload);

  // Reading must skip the two clid bytes the relay inserted.
  const std::optional<VoiceStamp> read = readRelayedStamp(relayedBy(0xBEEF, payload));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->speaker, stamp.speaker);
  EXPECT_EQ(read->sequence, stamp.sequence);
  EXPECT_EQ(read->trial, stamp.trial);
  EXPECT_TRUE(read->counted);
  EXPECT_EQ(read->sentAtNanos, stamp.sentAtNanos);

  // Not relayed, cut short, or somebody else's voice: not a bench packet.
  EXPECT_FALSE(readRelayedStamp(payload));
  const Bytes relayed = relayedBy(1, payload);
  // Only the first 20 bytes of a valid relayed packet are kept.
  EXPECT_FALSE(readRelayedStamp(std::span<const uint8_t>(relayed).first(20)));
  // Filler bytes carry no stamp at all.
  EXPECT_FALSE(readRelayedStamp(Bytes(125, 0x55)));
}

// 100000 values from 1 ms to 100000 ms, in nanoseconds, shuffled with the fixed seed 7 so every
// run sees the same order; the summary's count and maximum must stay exact, while the percentiles
// only need to land within the given margins.
TEST(BenchLatencySamples, PercentilesStayRightWhenThinnedOut) {
  std::vector<int64_t> values;
  for (int64_t ms = 1; ms <= 100000; ++ms) values.push_back(ms * 1000000);
  std::shuffle(values.begin(), values.end(), std::mt19937(7));
  LatencySamples samples(1000);
  for (const int64_t value : values) samples.add(value);
  const LatencySummary summary = samples.summary();
  EXPECT_EQ(summary.count, 100000u);
  EXPECT_NEAR(summary.p50Ms, 50000, 3000);
  EXPECT_NEAR(summary.p99Ms, 99000, 1500);
  EXPECT_EQ(summary.maxMs, 100000);

  // After clear one value of 3,000,000 ns is the whole sample, so every percentile is 3 ms.
  samples.clear();
  EXPECT_EQ(samples.summary().count, 0u);
  samples.add(3000000);
  EXPECT_EQ(samples.summary().p99Ms, 3);
}

TEST(BenchLoopbackAddresses, AreDistinctUsableAndSkipTheEnds) {
  EXPECT_EQ(loopbackAddress(0), "127.0.0.2");
  EXPECT_EQ(loopbackAddress(252), "127.0.0.254");
  EXPECT_EQ(loopbackAddress(253), "127.0.1.2");
  EXPECT_EQ(loopbackAddress(0, 1), "127.1.0.2");
  std::set<std::string> seen;
  for (size_t i = 0; i < 3000; ++i) {
    const std::string address = loopbackAddress(i);
    const std::vector<std::string> bytes = splitText(address, '.', true);
    ASSERT_EQ(bytes.size(), 4u) << address;
    const int64_t last = parseInt64(bytes[3], -1);
    EXPECT_TRUE(last >= 2 && last <= 254) << address;
    EXPECT_TRUE(seen.insert(address).second) << address;
  }
}

// Counts in the report: a comma every three digits from the right, after rounding,
// with the sign in front.
TEST(BenchReportTable, GroupsDigitsInThrees) {
  // 999.6 rounds to 1000 before grouping and so gains a comma; -999 gets none because the sign is
  // not counted as a digit.
  const std::pair<double, const char*> cases[] = {
      {0, "0"},          {999, "999"},        {1000, "1,000"},
      {999.6, "1,000"},  {123456, "123,456"}, {1234567, "1,234,567"},
      {-1234, "-1,234"}, {-999, "-999"},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(groupedNumber(value), expected) << value;
}

// An attach address is split into host and port, the brackets of an IPv6 host are removed, and
// attaching leaves serverProgram empty; with no arguments the second argument of
// parseBenchArguments becomes serverProgram.
TEST(BenchArguments, AttachTakesLoopbackForms) {
  const ParsedBench plain = parseBenchArguments({"--attach", "127.0.0.1:9987", "--pid", "42"}, "x");
  ASSERT_EQ(plain.outcome, BenchParseOutcome::Run) << plain.error;
  EXPECT_EQ(plain.options.attachHost, "127.0.0.1");
  EXPECT_EQ(plain.options.attachPort, 9987);
  EXPECT_EQ(plain.options.attachPid, 42);
  EXPECT_TRUE(plain.options.serverProgram.empty());
  const ParsedBench v6 = parseBenchArguments({"--attach", "[::1]:5000"}, "x");
  ASSERT_EQ(v6.outcome, BenchParseOutcome::Run) << v6.error;
  EXPECT_EQ(v6.options.attachHost, "::1");
  EXPECT_EQ(parseBenchArguments({}, "default").options.serverProgram, "default");
}

// An even count takes the mean of the two middle values: {4, 1, 3, 2} sorts to 1, 2, 3, 4, giving
// (2 + 3) / 2 = 2.5. An empty input gives count 0 and median 0.
TEST(BenchSpread, MedianAndExtremesOfUnsortedWindows) {
  struct Case {
    std::vector<double> values;
    double median, low, high;
  };
  for (const Case& c : std::vector<Case>{
           {{1.9, 0.8, 1.2, 1.5, 1.1}, 1.2, 0.8, 1.9},
           {{4, 1, 3, 2}, 2.5, 1, 4},
           {{7}, 7, 7, 7},
           {{2, 2, 9, 2, 2, 2}, 2, 2, 9},
       }) {
    SCOPED_TRACE(testing::PrintToString(c.values));
    const Spread spread = spreadOf(c.values);
    EXPECT_EQ(spread.count, c.values.size());
    EXPECT_DOUBLE_EQ(spread.median, c.median);
    EXPECT_DOUBLE_EQ(spread.low, c.low);
    EXPECT_DOUBLE_EQ(spread.high, c.high);
  }
  const Spread none = spreadOf({});
  EXPECT_EQ(none.count, 0u);
  EXPECT_EQ(none.median, 0);
}

// Attacks given as hellos, db-lock, none, hellos come out once each as none, db-lock, hellos, an
// order that does not follow the input; "all" expands to attackNames(), no option leaves the list
// empty, and a ratio of zero pairs is accepted.
TEST(BenchArguments, AttacksAreKnownNamesRunOnceInTheirOwnOrder) {
  const ParsedBench some =
      parseBenchArguments({"--attack", "hellos", "--attacks", "db-lock,none", "--attack", "hellos",
                           "--attack-seconds", "3", "--history-messages", "200000"},
                          "x");
  ASSERT_EQ(some.outcome, BenchParseOutcome::Run) << some.error;
  EXPECT_EQ(some.options.attacks, (std::vector<std::string>{"none", "db-lock", "hellos"}));
  EXPECT_EQ(some.options.attackSeconds, 3);
  EXPECT_EQ(some.options.historyMessages, 200000);

  const ParsedBench all = parseBenchArguments({"--attacks", "all"}, "x");
  ASSERT_EQ(all.outcome, BenchParseOutcome::Run) << all.error;
  EXPECT_EQ(all.options.attacks, attackNames());

  EXPECT_TRUE(parseBenchArguments({}, "x").options.attacks.empty());
  const ParsedBench ratio = parseBenchArguments({"--ratio-pairs", "0"}, "x");
  ASSERT_EQ(ratio.outcome, BenchParseOutcome::Run) << ratio.error;
  EXPECT_EQ(ratio.options.ratioPairs, 0);
}

// Each argument list alone must be refused, among them more speakers or channels than clients, an
// attach address without a port or with port 0, --pid without --attach, a fractional --seconds, an
// empty list item, and --ratio-pairs 51.
TEST(BenchArguments, RefusesWhatCannotRun) {
  for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
           {"--clients", "0"},
           {"--clients", "10", "--speakers", "11"},
           {"--clients", "10", "--channels", "11"},
           {"--attach", "127.0.0.1"},
           {"--attach", "127.0.0.1:0"},
           {"--server", "s", "--attach", "127.0.0.1:1"},
           {"--pid", "5"},
           {"--seconds", "1.5"},
           {"--frobnicate"},
           {"--attack", "teardrop"},
           {"--attacks", "none,,hellos"},
           {"--attacks", "all", "--attach", "127.0.0.1:9987"},
           {"--attack-seconds", "0"},
           {"--ratio-pairs", "51"},
           {"--hostile", "0"},
       }) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    EXPECT_EQ(parseBenchArguments(arguments, "x").outcome, BenchParseOutcome::Error);
  }
}

}  // namespace
}  // namespace sondaline
