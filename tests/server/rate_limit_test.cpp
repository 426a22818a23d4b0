#include "server/rate_limit.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include <winsock2.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>
#include <string>
#include <vector>

#include "protocol/endpoint.h"

namespace sondaline {
namespace {

AddressKey keyOf(const std::string& host) {
  const std::optional<Endpoint> endpoint = resolveEndpoint(host, 4000);
  EXPECT_TRUE(endpoint.has_value()) << host;
  const std::optional<AddressKey> key = addressKeyOf(endpoint.value_or(Endpoint{}));
  EXPECT_TRUE(key.has_value()) << host;
  return key.value_or(AddressKey{});
}

AddressKey numberedKey(uint32_t n) {
  AddressKey key;
  std::memcpy(key.bytes.data(), &n, sizeof(n));
  return key;
}

TEST(AddressKey, GroupsIpv6By64AndTreatsMappedIpv4AsIpv4) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:fffe", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"127.0.0.1", "::ffff:127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      // Same leading 64 bits as the mapped form, but a different address family.
      {"::ffff:127.0.0.1", "::1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(keyOf(c.a) == keyOf(c.b), c.same);
  }

  // A plain IPv4 socket address counts the same as its mapped form, and the port
  // never matters.
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(9);
  v4.sin_addr.s_addr = htonl(0x7f000001);
  Endpoint plain;
  std::memcpy(plain.address.data(), &v4, sizeof(v4));
  plain.length = sizeof(v4);
  EXPECT_EQ(addressKeyOf(plain), keyOf("127.0.0.1"));
  EXPECT_FALSE(addressKeyOf(Endpoint{}).has_value());
}

TEST(TokenBucketLimiter, AllowsTheBurstThenRefillsAtTheRate) {
  TokenBucketLimiter limiter(20, 10, 100);
  const AddressKey a = numberedKey(1);
  const AddressKey b = numberedKey(2);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limiter.allow(a, 1000)) << i;
  EXPECT_FALSE(limiter.allow(a, 1000));
  // Another address has its own bucket.
  EXPECT_TRUE(limiter.allow(b, 1000));

  // 20 per second is one token every 50 ms; refused attempts cost nothing.
  EXPECT_FALSE(limiter.allow(a, 1049));
  EXPECT_TRUE(limiter.allow(a, 1050));
  EXPECT_FALSE(limiter.allow(a, 1050));
  EXPECT_TRUE(limiter.allow(a, 1100));
  EXPECT_FALSE(limiter.allow(a, 1100));

  // A long pause refills only up to the burst.
  int allowed = 0;
  for (int i = 0; i < 30; ++i) allowed += limiter.allow(a, 1'000'000) ? 1 : 0;
  EXPECT_EQ(allowed, 10);

  // A clock that steps back gives nothing extra.
  EXPECT_FALSE(limiter.allow(a, 500));
}

TEST(TokenBucketLimiter, TableStaysWithinItsCapacityAndForgetsOnlyTheOldest) {
  TokenBucketLimiter limiter(20, 10, 1000);
  const AddressKey busy = numberedKey(0);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(limiter.allow(busy, 0));
  for (uint32_t n = 1; n <= 5000; ++n) {
    (void)limiter.allow(numberedKey(n), 0);
    // The drained address keeps sending, so it stays among the recently used.
    if (n % 500 == 0) {
      EXPECT_FALSE(limiter.allow(busy, 0)) << n;
    }
  }
  EXPECT_EQ(limiter.size(), 1000u);
  // The most recent address is still remembered with its spent token.
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(limiter.allow(numberedKey(5000), 0)) << i;
  EXPECT_FALSE(limiter.allow(numberedKey(5000), 0));

  // Buckets that had time to refill completely are dropped; recent ones stay.
  EXPECT_TRUE(limiter.allow(numberedKey(7), 400));
  limiter.evictIdle(499);
  EXPECT_EQ(limiter.size(), 1000u);
  limiter.evictIdle(500);
  EXPECT_EQ(limiter.size(), 1u);
  limiter.evictIdle(900);
  EXPECT_EQ(limiter.size(), 0u);
}

TEST(SlidingWindowLimiter, AllowsAtMostTheLimitInAnyWindow) {
  SlidingWindowLimiter limiter(5, 10000, 100);
  const AddressKey a = numberedKey(1);
  struct Step {
    int64_t at;
    bool allowed;
  };
  // Events at 0, 0, 0, 0, 9000; a token bucket with the same average rate would let
  // some through well before the first ones are 10 s old.
  const std::vector<Step> steps = {
      {0, true},      {0, true},     {0, true},      {0, true},     {9000, true},  {9000, false},
      {9999, false},  {10000, true}, {10000, true},  {10000, true}, {10000, true}, {10000, false},
      {18999, false}, {19000, true}, {19000, false}, {20000, true},
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(limiter.allow(a, steps[i].at), steps[i].allowed) << "step " << i;
  }
  EXPECT_TRUE(limiter.allow(numberedKey(2), 20000));

  limiter.evictIdle(29999);
  EXPECT_EQ(limiter.size(), 2u);
  limiter.evictIdle(30000);
  EXPECT_EQ(limiter.size(), 0u);
}

}  // namespace
}  // namespace sondaline
