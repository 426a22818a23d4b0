/*
 * Tests the server's history request and the history pages it sends, using the HarnessServer
 * fixture. The fixture writes messages straight into the store and sends history through request,
 * so the page can be matched to the error reply that closes the exchange. It reads message ids
 * from every group after the first. Cases cover paging backwards with before, the limit clamp, the
 * page sent at sign-in, empty pages, private history seen from both sides, locked channels, and
 * pages trimmed to fit one command.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tests/server/harness_server.h"

namespace sondaline::test {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

class HistoryRequests : public HarnessServer {
 protected:
  // Stores `count` messages in the channel and returns their ids, oldest first.
  std::vector<int64_t> fillChannel(int64_t cid, int count, const std::string& body = "m") {
    // The store writes below happen under the server lock.
    const auto held = lock();
    // The times below are years old: keep the server's purge off them.
    EXPECT_TRUE(store.setSetting("chat_retention_days", "0"));
    std::vector<int64_t> ids;
    for (int i = 0; i < count; ++i) {
      MessageRecord message;
      message.channel_id = cid;
      message.sender_uid = "uid-z";
      message.sender_name = "Zed";
      // With an empty body, each message's body is its index, so a field can be traced to the
      // message it came from.
      message.body = body.empty() ? std::to_string(i) : body;
      // Timestamps rise by one second per message, so message i has ts 1700000000 + i; index 500
      // has 1700000500.
      message.created = 1700000000 + i;
      ids.push_back(store.addMessage(message));
      EXPECT_NE(ids.back(), 0);
    }
    return ids;
  }

  // Sends "history" and returns the page that arrived before the reply; the reply must
  // carry `code`.
  std::optional<Command> history(HarnessClient& client, const Fields& fields, int64_t code = 0) {
    // Emptying the queue first means any history page found afterwards belongs to this request.
    client.notifications().clear();
    const std::optional<Command> reply = client.request(makeRequest("history", fields));
    EXPECT_TRUE(reply.has_value());
    if (reply) {
      EXPECT_EQ(reply->getInt("id", 0, -1), code) << reply->toText();
    }
    const std::vector<Command> pages = queued(client, "history");
    // More than one page for a single request fails the test.
    EXPECT_LE(pages.size(), 1u);
    if (pages.empty()) return std::nullopt;
    return pages.front();
  }

  static std::vector<int64_t> idsOf(const Command& page) {
    std::vector<int64_t> ids;
    // Group 0 holds the page's own fields (scope, cid, partneruid, count), and each later group is
    // one message, so ids start at group 1.
    for (size_t g = 1; g < page.groups().size(); ++g) ids.push_back(page.getInt("id", g));
    return ids;
  }
};

// Paging 250 lobby messages yields 100, 100, 50 and then an empty page. before=0 asks for the
// newest messages, and each next before is the oldest id just seen, so pages never overlap.
TEST_F(HistoryRequests, PagingBackwardsWithBeforeVisitsEveryMessageOnce) {
  startServer();
  const int64_t side = addChannel("Side", 1);
  const std::vector<int64_t> all = fillChannel(lobby, 250, "");
  // These messages are in another channel and must never appear on lobby pages.
  fillChannel(side, 5);
  auto ann = signIn("Ann", 2);
  ASSERT_TRUE(ann);

  std::vector<int64_t> seen;
  std::vector<uint64_t> pageSizes;
  int64_t before = 0;
  for (int round = 0; round < 10; ++round) {
    const std::optional<Command> page =
        history(*ann, {{"cid", std::to_string(lobby)}, {"before", std::to_string(before)}});
    ASSERT_TRUE(page.has_value());
    const std::vector<int64_t> ids = idsOf(*page);
    ASSERT_EQ(page->getUint("count"), ids.size());
    pageSizes.push_back(ids.size());
    if (ids.empty()) break;
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    // Each older page is prepended, so seen ends in ascending order and must equal all exactly.
    seen.insert(seen.begin(), ids.begin(), ids.end());
    before = ids.front();
  }
  EXPECT_EQ(pageSizes, (std::vector<uint64_t>{100, 100, 50, 0}));
  EXPECT_EQ(seen, all);
}

// With no fields, the page covers the requester's own channel, with scope 2 and the newest 100
// messages. The limit clamps values below 1 up to 1 and values above the maximum down to 500.
// Unparsable text falls back to 100.
TEST_F(HistoryRequests, PageFieldsAndLimitClamp) {
  startServer();
  const std::vector<int64_t> all = fillChannel(lobby, 501, "");
  auto ann = signIn("Ann", 2);
  ASSERT_TRUE(ann);

  // No fields: the requester's own channel, the newest 100.
  const std::optional<Command> page = history(*ann, {});
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->getInt("scope"), 2);
  EXPECT_EQ(page->getInt("cid"), lobby);
  // partneruid is present even on a channel page.
  EXPECT_TRUE(page->has("partneruid"));
  ASSERT_EQ(page->getUint("count"), 100u);
  EXPECT_EQ(idsOf(*page).back(), all.back());
  // Group 100 is the last of a 100-message page: index 500, body "500", ts 1700000500.
  EXPECT_EQ(page->getString("from", 100), "Zed");
  EXPECT_EQ(page->getString("fromuid", 100), "uid-z");
  EXPECT_EQ(page->getString("msg", 100), "500");
  EXPECT_EQ(page->getUint("ts", 100), 1700000500u);

  for (const auto& [limit, expected] : std::vector<std::pair<std::string, uint64_t>>{
           {"0", 1}, {"-5", 1}, {"1", 1}, {"9999", 500}, {"junk", 100}}) {
    SCOPED_TRACE(limit);
    const std::optional<Command> clamped = history(*ann, {{"limit", limit}});
    ASSERT_TRUE(clamped.has_value());
    EXPECT_EQ(clamped->getUint("count"), expected);
    EXPECT_EQ(idsOf(*clamped).back(), all.back());
  }
}

// A huge chat_history setting still yields one page at sign-in, capped at 500, and it follows an
// empty server-scope page.
TEST_F(HistoryRequests, HugeHistorySettingSendsOnePageAtSignIn) {
  EXPECT_TRUE(store.setInt("chat_history", 1'000'000'000'000));
  startServer();
  const std::vector<int64_t> all = fillChannel(lobby, 501, "");
  auto ann = connectOnly(2);
  ASSERT_NE(ann, nullptr);
  const std::optional<Command> welcome = ann->signIn(makeRequest("clientinit", {{"name", "Ann"}}));
  ASSERT_TRUE(welcome && welcome->name() == "welcome");
  sync(*ann);

  const std::vector<Command> pages = queued(*ann, "history");
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].getInt("scope"), 3);
  EXPECT_EQ(pages[0].getUint("count"), 0u);
  EXPECT_EQ(pages[1].getInt("scope"), 2);
  ASSERT_EQ(pages[1].getUint("count"), 500u);
  // all.begin() + 1 skips only the oldest message, the one beyond the 500 cap.
  EXPECT_EQ(idsOf(pages[1]), std::vector<int64_t>(all.begin() + 1, all.end()));
}

TEST_F(HistoryRequests, EveryPageCarriesCountEvenWhenEmpty) {
  startServer();
  auto ann = signIn("Ann", 2);
  ASSERT_TRUE(ann);
  // Scopes 1 to 3 and the unknown 9 all get a page with count 0, the request's fields echoed back,
  // and no message groups.
  for (const std::string scope : {"1", "2", "3", "9"}) {
    SCOPED_TRACE(scope);
    const std::optional<Command> page =
        history(*ann, {{"scope", scope}, {"cid", "77"}, {"partneruid", "nobody"}});
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(page->getString("count"), "0");
    EXPECT_EQ(page->getString("scope"), scope);
    EXPECT_EQ(page->getString("cid"), "77");
    EXPECT_EQ(page->getString("partneruid"), "nobody");
    EXPECT_EQ(page->groups().size(), 1u);
  }
}

// Ann and Bob asking about each other get the same three ids in the same order. Ann's message to
// Cat is not among them.
TEST_F(HistoryRequests, PrivatePageIsTheSameFromBothSides) {
  startServer();
  auto ann = signIn("Ann", 2);
  auto bob = signIn("Bob", 3);
  auto cat = signIn("Cat", 4);
  ASSERT_TRUE(ann && bob && cat);
  const auto say = [](HarnessClient& from, const HarnessClient& to, const std::string& text) {
    expectReply(
        from.request(makeRequest(
            "chat", {{"scope", "1"}, {"target", std::to_string(to.clid())}, {"msg", text}})),
        0, "ok");
  };
  say(*ann, *bob, "a1");
  say(*bob, *ann, "b1");
  say(*ann, *cat, "not for bob");
  say(*ann, *bob, "a2");

  const std::optional<Command> annSide =
      history(*ann, {{"scope", "1"}, {"partneruid", bob->uid()}});
  const std::optional<Command> bobSide =
      history(*bob, {{"scope", "1"}, {"partneruid", ann->uid()}});
  ASSERT_TRUE(annSide && bobSide);
  ASSERT_EQ(annSide->getUint("count"), 3u);
  EXPECT_EQ(idsOf(*annSide), idsOf(*bobSide));
  // Group 2 is the second message, Bob's b1, between Ann's a1 and a2.
  EXPECT_EQ(annSide->getString("msg", 2), "b1");
  // Bob cannot read Ann's talk with Cat by naming Cat: the key holds his own uid.
  const std::optional<Command> probe = history(*bob, {{"scope", "1"}, {"partneruid", cat->uid()}});
  ASSERT_TRUE(probe.has_value());
  EXPECT_EQ(probe->getUint("count"), 0u);
}

// Ann signs in first, so she is the administrator and can read Vault. Bob cannot read Vault. Cat
// can read it after joining with the password.
TEST_F(HistoryRequests, LockedChannelIsReadableOnlyByMembersAndAdmins) {
  startServer();
  const int64_t vault = addChannel("Vault", 1, "sesame");
  const int64_t open = addChannel("Open", 2);
  fillChannel(vault, 2, "secret");
  fillChannel(open, 1, "public");
  auto ann = signIn("Ann", 2);
  auto bob = signIn("Bob", 3);
  auto cat = signIn("Cat", 4);
  ASSERT_TRUE(ann && bob && cat);
  const Fields vaultPage = {{"cid", std::to_string(vault)}};

  // The refusal is an error with code 6, and no page is sent.
  EXPECT_FALSE(history(*bob, vaultPage, 6).has_value());
  // Any other channel and the server scope stay open to everyone.
  ASSERT_TRUE(history(*bob, {{"cid", std::to_string(open)}}).has_value());
  ASSERT_TRUE(history(*bob, {{"scope", "3"}}).has_value());

  const std::optional<Command> adminPage = history(*ann, vaultPage);
  ASSERT_TRUE(adminPage.has_value());
  EXPECT_EQ(adminPage->getUint("count"), 2u);

  expectReply(cat->request(makeRequest("joinchannel",
                                       {{"cid", std::to_string(vault)}, {"password", "sesame"}})),
              0, "ok");
  const std::optional<Command> memberPage = history(*cat, vaultPage);
  ASSERT_TRUE(memberPage.has_value());
  EXPECT_EQ(memberPage->getString("msg", 1), "secret");
}

TEST_F(HistoryRequests, PageTooLargeForOneCommandKeepsTheNewestAndTheConnection) {
  startServer();
  // Spaces double in the text form: 500 such bodies would pass the 1 MiB command limit
  // and leave a page far above 64 KiB.
  const std::vector<int64_t> all = fillChannel(lobby, 500, std::string(1024, ' '));
  auto ann = signIn("Ann", 2);
  ASSERT_TRUE(ann);

  // A trimmed page keeps the newest messages that fit, and its count reports how many were kept,
  // not the 500 requested.
  const std::optional<Command> page = history(*ann, {{"limit", "500"}});
  ASSERT_TRUE(page.has_value());
  const std::vector<int64_t> ids = idsOf(*page);
  EXPECT_EQ(page->getUint("count"), ids.size());
  // About 64 KiB: every kept message takes over 2 KiB in the text form.
  EXPECT_GT(ids.size(), 20u);
  EXPECT_LT(ids.size(), 40u);
  EXPECT_LE(page->toText().size(), 64u * 1024);
  // The kept ids are exactly the newest ones, a suffix of all.
  EXPECT_EQ(ids,
            std::vector<int64_t>(all.end() - static_cast<std::ptrdiff_t>(ids.size()), all.end()));
  EXPECT_EQ(page->getString("msg", 1), std::string(1024, ' '));
  // An oversized page is trimmed rather than ending the session: Ann stays connected and can still
  // chat.
  EXPECT_TRUE(ann->isConnected());
  expectReply(ann->request(makeRequest("chat", {{"msg", "still here"}})), 0, "ok");
}

}  // namespace
}  // namespace sondaline::test
