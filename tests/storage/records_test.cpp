/*
 * Checks the record helpers that need no database. conversationKey must give one key for a pair of
 * uids whichever way round they are passed. The ban rules are covered through appliesTo and
 * inForce on a single BanRecord, firstApplicableBan over a list, and banUntil, which turns a
 * duration into an end second. Each case compares exact results, so these values are the contract
 * the storage code keeps.
 */
#include "storage/records.h"

#include <limits>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sondaline {
namespace {

// Swapping the senders must give the same key, and bytes are compared unsigned, so the 0xC3 lead
// byte sorts after 'z'.
TEST(ConversationKey, IsTheSameForBothSendersAndOrdersBytesUnsigned) {
  struct Case {
    std::string a, b, expected;
  };
  const std::vector<Case> cases = {
      {"b", "a",
       std::string("a\x1f"
                   "b")},
      {"a", "b",
       std::string("a\x1f"
                   "b")},
      {"ab", "a",
       std::string("a\x1f"
                   "ab")},  // a prefix sorts first
      {"x", "x",
       std::string("x\x1f"
                   "x")},                               // a message to oneself
      {"\xc3\xa9", "z", std::string("z\x1f\xc3\xa9")},  // 0xC3 is above 'z'
  };
  for (const Case& c : cases) {
    EXPECT_EQ(conversationKey(c.a, c.b), c.expected) << c.a << " / " << c.b;
  }
}

TEST(BanRecord, InForceUntilItsEndSecond) {
  const int64_t now = 1'000'000;
  BanRecord timed;
  timed.uid = "U";
  timed.until = now + 60;
  // until is exclusive: a ban ending at now + 60 holds at now + 59 and is over at now + 60.
  EXPECT_TRUE(timed.appliesTo("U", "", now + 59));
  EXPECT_FALSE(timed.appliesTo("U", "", now + 60));
  EXPECT_FALSE(timed.inForce(now + 60));

  BanRecord permanent;
  permanent.uid = "U";
  EXPECT_TRUE(permanent.appliesTo("U", "", INT64_MAX));
}

TEST(BanRecord, MatchesByUidOrAddressAndEmptyFieldsMatchNobody) {
  BanRecord both;
  both.uid = "U";
  both.ip = "10.0.0.1";
  BanRecord empty;
  struct Case {
    const BanRecord& ban;
    std::string uid, ip;
    bool applies;
  };
  const std::vector<Case> cases = {
      {both, "U", "192.168.1.1", true},                          // the uid from any address
      {both, "V", "10.0.0.1", true},                             // anyone from the address
      {both, "V", "10.0.0.2", false},   {both, "u", "", false},  // byte for byte
      {empty, "", "", false},           {empty, "U", "10.0.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.ban.appliesTo(c.uid, c.ip, 0), c.applies) << c.uid << " " << c.ip;
  }
}

TEST(BanRecord, FirstApplicableBanSkipsEndedBansAndTakesTheListOrder) {
  std::vector<BanRecord> bans(3);
  bans[0].id = 1;
  bans[0].uid = "U";
  bans[0].until = 100;  // ended
  bans[1].id = 2;
  bans[1].ip = "10.0.0.1";
  bans[2].id = 3;
  bans[2].uid = "U";
  // At time 100 ban 1 has just ended, so ban 2 is taken by address although ban 3 also matches the
  // uid; list order decides.
  const std::optional<BanRecord> hit = firstApplicableBan(bans, "U", "10.0.0.1", 100);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->id, 2);
  EXPECT_FALSE(firstApplicableBan(bans, "V", "10.0.0.9", 100).has_value());
}

TEST(BanRecord, BanUntilIsPermanentForNoDurationAndForOnesThatWouldOverflow) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(banUntil(1000, 60), 1060);
  EXPECT_EQ(banUntil(1000, 0), 0);
  EXPECT_EQ(banUntil(1000, -5), 0);
  // Reaching INT64_MAX exactly is still a timed end; one second more would overflow, so banUntil
  // gives 0, the permanent value.
  EXPECT_EQ(banUntil(1000, kMax - 1000), kMax);
  EXPECT_EQ(banUntil(1000, kMax - 999), 0);
  EXPECT_EQ(banUntil(1000, kMax), 0);
}

}  // namespace
}  // namespace sondaline
