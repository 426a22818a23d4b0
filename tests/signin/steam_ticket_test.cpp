/*
 * Exercises verifySteamTicket end to end, using a signing key pair that the fixture generates for
 * each test. Each ticket is base64 payload text, a dot, and the base64 detached signature of that
 * payload. The fixture's public key goes in as padded standard base64 in the key setting. The
 * tests check parsing of escaped fields, tolerance of both base64 alphabets with or without
 * padding, and the exact error text for malformed tickets, bad signatures, bad key settings,
 * payload content and issue times. They also check that extreme clocks and issue times compare
 * without wrapping.
 */
#include "signin/steam_ticket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/text.h"
#include "crypto/identity.h"

namespace sondaline {
namespace {

// Fixed clock in seconds, passed as "now" so issue-time windows are deterministic; every iat in
// these tests is an offset from it.
constexpr int64_t kNow = 1'700'000'000;
// Exactly 17 decimal digits; the content cases show that 16 digits, 18 digits, a letter or a
// leading plus are each refused.
constexpr char kSteamId[] = "76561198000000001";

// Swaps '+' for '-' and '/' for '_' to reach the url alphabet, and strips every '=' unless
// keepPadding is set; the separating dot is left untouched.
std::string toUrlAlphabet(std::string text, bool keepPadding) {
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  if (!keepPadding) text.erase(std::remove(text.begin(), text.end(), '='), text.end());
  return text;
}

// Signs tickets with a key pair of its own and hands its public half to the verifier as
// the ticket_key setting.
class SteamTicketTest : public ::testing::Test {
 protected:
  // Each test gets a fresh key pair, so no ticket signed here verifies under the built-in key;
  // keyText_ is the padded standard base64 form, the only setting form the key tests accept.
  SteamTicketTest() : issuer_(Identity::generate()), keyText_(base64Encode(issuer_.publicKey)) {}

  // A signing failure marks the test failed but still returns an empty signature, so the caller
  // runs on and fails at verification.
  Bytes sign(std::span<const uint8_t> payload) const {
    const std::optional<Bytes> signature = signDetached(payload, issuer_.secretKey);
    EXPECT_TRUE(signature.has_value());
    return signature.value_or(Bytes{});
  }

  // The form the issuing service sends: base64url without padding.
  std::string ticketFor(std::string_view payload) const {
    // Payload and signature are encoded separately, so each half carries its own padding to strip.
    return toUrlAlphabet(base64Encode(asBytes(payload)), false) + "." +
           toUrlAlphabet(base64Encode(sign(asBytes(payload))), false);
  }

  // Uses the fixed clock and the fixture's own key by default; tests that need another key call
  // verifySteamTicket directly.
  TicketResult verify(std::string_view ticket, int64_t now = kNow) const {
    return verifySteamTicket(ticket, now, keyText_);
  }

  // A minimal payload that passes every content check, so the cases that use it vary only the
  // issue time.
  static std::string payloadWithIat(int64_t iat) {
    return formatText("ticket steamid=%s name=Ann iat=%lld", kSteamId, static_cast<long long>(iat));
  }

  Identity issuer_;
  std::string keyText_;
};

TEST_F(SteamTicketTest, AcceptsValidTicketAndReadsEscapedFields) {
  // A space is escaped as "\s" and a slash as "\/", and an unknown extra field follows; the
  // asserts show both escapes are undone and the unknown key is ignored.
  const std::string payload = formatText(
      "ticket steamid=%s name=Ann\\sLee avatar=https:\\/\\/cdn.example\\/a.png iat=%lld extra=1",
      kSteamId, static_cast<long long>(kNow - 60));
  const TicketResult result = verify(ticketFor(payload));
  ASSERT_TRUE(result.ok) << result.error;
  EXPECT_EQ(result.error, "");
  EXPECT_EQ(result.ticket.steamid, kSteamId);
  EXPECT_EQ(result.ticket.name, "Ann Lee");
  EXPECT_EQ(result.ticket.avatar, "https://cdn.example/a.png");
  // The ticket stores iat unsigned, so the signed value is cast before comparing; sixty seconds in
  // the past lies inside the accepted window.
  EXPECT_EQ(result.ticket.iat, static_cast<uint64_t>(kNow - 60));
}

TEST_F(SteamTicketTest, AcceptsUrlAndStandardAlphabetsWithOrWithoutPadding) {
  // Pick a payload whose texts hold "+" or "/" and padding, so the spellings really differ.
  std::string standard;
  // Varies the avatar number until both encodings hold '+' or '/' and the payload ends in '=', so
  // the other spellings differ from the standard one. The assert below catches the case where 1000
  // tries find no such payload.
  for (int i = 0; i < 1000; ++i) {
    const std::string payload = formatText("ticket steamid=%s name=Ann avatar=%d~~ iat=%lld",
                                           kSteamId, i, static_cast<long long>(kNow));
    const std::string payloadText = base64Encode(asBytes(payload));
    const std::string signatureText = base64Encode(sign(asBytes(payload)));
    if (payloadText.find_first_of("+/") != std::string::npos && payloadText.back() == '=' &&
        signatureText.find_first_of("+/") != std::string::npos) {
      standard = payloadText + "." + signatureText;
      break;
    }
  }
  ASSERT_FALSE(standard.empty());
  // The standard padded form is the reference that each other spelling must match field for field.
  const TicketResult reference = verify(standard);
  ASSERT_TRUE(reference.ok) << reference.error;

  std::string standardUnpadded = standard;
  standardUnpadded.erase(std::remove(standardUnpadded.begin(), standardUnpadded.end(), '='),
                         standardUnpadded.end());
  for (const std::string& ticket :
       {standardUnpadded, toUrlAlphabet(standard, true), toUrlAlphabet(standard, false)}) {
    SCOPED_TRACE(ticket);
    const TicketResult result = verify(ticket);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.ticket.avatar, reference.ticket.avatar);
    EXPECT_EQ(result.ticket.iat, reference.ticket.iat);
  }
}

// Every case here must fail with the same "malformed ticket" text, before any key or signature
// check.
TEST_F(SteamTicketTest, RefusesMalformedTexts) {
  const std::string payload = payloadWithIat(kNow);
  const std::string payloadText = toUrlAlphabet(base64Encode(asBytes(payload)), false);
  Bytes signature = sign(asBytes(payload));
  const std::string good = toUrlAlphabet(base64Encode(signature), false);
  // One byte shorter and one byte longer than a full signature; the cases name these lengths 63
  // and 65.
  Bytes shortSignature(signature.begin(), signature.end() - 1);
  Bytes longSignature = signature;
  longSignature.push_back(0);

  // The two signature-length cases use padded standard base64, so only the decoded length is
  // wrong.
  const struct {
    const char* what;
    std::string ticket;
  } cases[] = {
      {"empty", ""},
      {"no dot", payloadText + good},
      {"dot first", "." + payloadText + good},
      {"dot last", payloadText + "." + good + "."},
      {"only a dot", "."},
      {"payload decodes to nothing", "!!=-." + good},
      {"63-byte signature", payloadText + "." + base64Encode(shortSignature)},
      {"65-byte signature", payloadText + "." + base64Encode(longSignature)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TicketResult result = verify(c.ticket);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "malformed ticket");
  }
  // The lenient decoder skips further dots inside the signature text.
  const std::string dotted = payloadText + "." + good.substr(0, 10) + "." + good.substr(10);
  // verify is called a second time so the failure message shows the error text.
  EXPECT_TRUE(verify(dotted).ok) << verify(dotted).error;
}

TEST_F(SteamTicketTest, RefusesTicketsNotSignedByTheKey) {
  const std::string payload = payloadWithIat(kNow);
  // Signs the untouched bytes and then flips the lowest bit of the last one, so the signature no
  // longer matches; the standard alphabet here still passes the format check.
  Bytes tampered(payload.begin(), payload.end());
  const Bytes signature = sign(tampered);
  tampered[tampered.size() - 1] ^= 0x01;
  const std::string tamperedTicket = base64Encode(tampered) + "." + base64Encode(signature);
  EXPECT_EQ(verify(tamperedTicket).error, "the ticket signature is invalid");

  // A second key pair that did not sign the ticket yields the same error text as tampering.
  const Identity other = Identity::generate();
  const TicketResult wrongKey =
      verifySteamTicket(ticketFor(payload), kNow, base64Encode(other.publicKey));
  EXPECT_FALSE(wrongKey.ok);
  EXPECT_EQ(wrongKey.error, "the ticket signature is invalid");
}

TEST_F(SteamTicketTest, EmptySettingMeansTheBuiltInKey) {
  const std::string ticket = ticketFor(payloadWithIat(kNow));
  // The built-in key is a well-formed key (not refused as one), and is not our test key.
  for (const std::string_view setting : {std::string_view{}, builtInTicketKey()}) {
    // Both the empty view and the built-in key text get past key parsing and fail only at the
    // signature, so an empty setting selects a well-formed key rather than raising the invalid-key
    // error.
    const TicketResult result = verifySteamTicket(ticket, kNow, setting);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "the ticket signature is invalid");
  }
  // Padded base64 of 32 bytes is ceil(32/3)*4 = 44 characters.
  EXPECT_EQ(builtInTicketKey().size(), 44u);
  EXPECT_EQ(base64Decode(builtInTicketKey()).size(), 32u);
}

TEST_F(SteamTicketTest, InvalidKeySettingRefusesEveryTicket) {
  // The ticket is good under the intended key: a bad setting must neither fall back to
  // the built-in key nor be read as some other key.
  const std::string ticket = ticketFor(payloadWithIat(kNow));
  // Baseline: the ticket passes under the fixture's key, so each failure below comes from the
  // setting alone.
  ASSERT_TRUE(verify(ticket).ok);
  // '-' belongs only to the url alphabet, so this checks that the setting is read strictly as
  // standard base64.
  std::string urlCharacter = keyText_;
  urlCharacter[5] = '-';
  const std::string settings[] = {
      keyText_.substr(0, 43),        // padding left out
      " " + keyText_.substr(0, 43),  // 44 characters, but not the key's form
      keyText_ + "\n",               // trailing line break
      urlCharacter,                  // url alphabet is for tickets only
      base64Encode(Bytes(31, 7)),    // decodes to 31 bytes
      base64Encode(Bytes(33, 7)),    // decodes to 33 bytes
      "not a key",
  };
  for (const std::string& setting : settings) {
    SCOPED_TRACE(setting);
    const TicketResult result = verifySteamTicket(ticket, kNow, setting);
    EXPECT_FALSE(result.ok);
    // This error text differs from the signature error, which shows the setting is refused before
    // any signature check.
    EXPECT_EQ(result.error, "the server's ticket key is not valid");
  }
}

TEST_F(SteamTicketTest, ChecksPayloadContentInOrder) {
  // The leading space is needed because fields are space-separated and this one is appended after
  // the name.
  const std::string iat = formatText(" iat=%lld", static_cast<long long>(kNow));
  // Cases follow the check order: the "ticket" prefix, then the steam id, then the name, then the
  // issue time. A missing iat reports expired, 17 digits with leading zeros pass, and a steamid
  // value that runs into a second "steamid=" is refused rather than falling back to the second.
  const struct {
    std::string payload;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"tickets steamid=76561198000000001 name=Ann" + iat, "unexpected ticket payload"},
      {"Ticket steamid=76561198000000001 name=Ann" + iat, "unexpected ticket payload"},
      {"steamid=76561198000000001 name=Ann" + iat, "unexpected ticket payload"},
      {"ticket steamid=7656119800000000 name=Ann" + iat, "the ticket carries no valid steam id"},
      {"ticket steamid=765611980000000012 name=Ann" + iat, "the ticket carries no valid steam id"},
      {"ticket steamid=7656119800000000a name=Ann" + iat, "the ticket carries no valid steam id"},
      {"ticket steamid=+7656119800000001 name=Ann" + iat, "the ticket carries no valid steam id"},
      {"ticket name=Ann" + iat, "the ticket carries no valid steam id"},
      {"ticket steamid=123" + iat, "the ticket carries no valid steam id"},
      {"ticket steamid=76561198000000001" + iat, "the ticket carries no name"},
      {"ticket steamid=76561198000000001 name" + iat, "the ticket carries no name"},
      {"ticket steamid=76561198000000001 name=Ann", "the ticket has expired, sign in again"},
      {"ticket steamid=00000000000000001 name=Ann" + iat, nullptr},
      {"ticket steamid=1|steamid=76561198000000001 name=Ann" + iat,
       "the ticket carries no valid steam id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    const TicketResult result = verify(ticketFor(c.payload));
    if (c.error == nullptr) {
      EXPECT_TRUE(result.ok) << result.error;
    } else {
      EXPECT_FALSE(result.ok);
      EXPECT_EQ(result.error, c.error);
    }
  }
}

// Six hundred seconds ahead is the furthest future accepted and 7,776,000 seconds (90 days) back
// is the oldest; one second past either edge is refused with its own message.
TEST_F(SteamTicketTest, AcceptsIssueTimesWithinSkewAndMaximumAge) {
  const struct {
    int64_t iatOffset;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {0, nullptr},
      {600, nullptr},
      {601, "the ticket is from the future"},
      {-7'776'000, nullptr},
      {-7'776'001, "the ticket has expired, sign in again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.iatOffset);
    const TicketResult result = verify(ticketFor(payloadWithIat(kNow + c.iatOffset)));
    if (c.error == nullptr) {
      EXPECT_TRUE(result.ok) << result.error;
    } else {
      EXPECT_FALSE(result.ok);
      EXPECT_EQ(result.error, c.error);
    }
  }
}

TEST_F(SteamTicketTest, ExtremeIssueTimesDoNotWrapAround) {
  // "-1" reads as the largest unsigned value; a clock before 1970 makes every issue time
  // lie ahead of it.
  const std::string hugeIat = formatText("ticket steamid=%s name=Ann iat=-1", kSteamId);
  EXPECT_EQ(verify(ticketFor(hugeIat)).error, "the ticket is from the future");
  // A clock of -1000 puts iat 0 1000 seconds ahead, beyond the 600-second limit; at -600 it sits
  // exactly on the limit and passes, so the signed comparison does not wrap.
  EXPECT_EQ(verify(ticketFor(payloadWithIat(0)), -1000).error, "the ticket is from the future");
  EXPECT_TRUE(verify(ticketFor(payloadWithIat(0)), -600).ok);
}

}  // namespace
}  // namespace sondaline
