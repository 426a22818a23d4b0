// Password checks on the worker: what a request gets when its check comes back, and
// what happens when its client is gone by then.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "crypto/password.h"
#include "server/password_worker.h"
#include "tests/server/server_harness.h"

namespace sondaline::test {
namespace {

// Each job is a function that returns a Completion; the work part runs on the worker's pool, and
// its Completion is held until the owner calls runCompletions, which runs each held one once on
// the calling thread.
TEST(PasswordWorker, WorkRunsOnThePoolAndCompletionsOnlyWhereAsked) {
  PasswordWorker worker(2, 4);
  std::atomic<int> workThreadHits{0};
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<int> completed;
  for (int i = 0; i < 3; ++i) {
    // The job copies `i` because the loop moves on before the pool runs it, while `completed` is
    // reached by reference and only from the completion, which runs on this thread.
    ASSERT_TRUE(worker.submit([&, i] {
      if (std::this_thread::get_id() != caller) ++workThreadHits;
      return [&completed, i] { completed.push_back(i); };
    }));
  }
  // Waits in 1 ms steps, up to 5000 of them (about 5 s), for all three work parts to have
  // returned.
  for (int spin = 0; spin < 5000 && worker.workDone() < 3; ++spin) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(worker.workDone(), 3u);
  EXPECT_EQ(workThreadHits.load(), 3);
  EXPECT_TRUE(completed.empty());  // nothing runs until the owner asks
  EXPECT_EQ(worker.runCompletions(), 3u);
  EXPECT_EQ(completed.size(), 3u);
  // Completions are drained by the first call, so a second call has none to run.
  EXPECT_EQ(worker.runCompletions(), 0u);
}

TEST(PasswordWorker, RefusesBeyondCapacityWithoutRunningTheWork) {
  // The second argument, 2, is how many jobs may wait, as the third submit shows; with 0 as the
  // first nothing takes jobs off the queue until runQueuedJobs is called.
  PasswordWorker worker(0, 2);
  int ran = 0;
  const auto job = [&ran] {
    ++ran;
    // An empty Completion: this job leaves nothing to run afterwards.
    return PasswordWorker::Completion();
  };
  EXPECT_TRUE(worker.submit(job));
  EXPECT_TRUE(worker.submit(job));
  // The refused job is not kept, so `ran` still counts only the two accepted ones once the queue
  // runs.
  EXPECT_FALSE(worker.submit(job));
  EXPECT_EQ(worker.pending(), 2u);
  // Runs the waiting jobs on this thread and returns how many ran.
  EXPECT_EQ(worker.runQueuedJobs(), 2u);
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(worker.pending(), 0u);
  EXPECT_TRUE(worker.submit(job));  // room again
}

// Every test here starts with a channel "Vault" whose stored password is the hash of "sesame", and
// with password checks held so a test can act while a check is still queued.
class PasswordChecks : public ::testing::Test {
 protected:
  PasswordChecks() {
    // Without this, pump would finish each check as soon as it is queued and the in-between state
    // could not be observed.
    harness.holdPasswordJobs = true;
    EXPECT_TRUE(harness.store.setSetting("require_steam", "0"));
    vault.name = "Vault";
    vault.sort = 1;
    vault.password = hashPassword("sesame");
    // createChannel returns 0 on failure, as checked next; the id is kept so joins can name the
    // channel.
    vault.id = harness.store.createChannel(vault);
    EXPECT_NE(vault.id, 0);
  }

  static Command request(const std::string& name,
                         std::vector<std::pair<std::string, std::string>> fields) {
    Command command(name);
    for (const auto& [key, value] : fields) command.set(key, value);
    return command;
  }
  void send(TestPeer& peer, const Command& command) {
    peer.connection->sendCommand(command);
    harness.pump();
  }
  // Connects and asks to sign in with `password`; the check is then queued.
  TestPeer& startSignIn(int lastByte, const std::string& name, const std::string& password) {
    // Every peer uses port 5000; peers are told apart by the last address byte.
    TestPeer& peer = harness.addPeer(lastByte, 5000);
    EXPECT_NE(harness.connect(peer), 0);
    send(peer, request("clientinit", {{"name", name}, {"password", password}}));
    return peer;
  }
  uint16_t clidOf(const TestPeer& peer) const {
    // Reads the latest "connected" command, so the peer must have got that far in the handshake.
    return static_cast<uint16_t>(peer.named("connected").back().getUint("clid"));
  }
  void kick(uint16_t clid, LeaveReason reason) {
    {
      // The lock is released before pump, because deliver takes the same lock for each datagram.
      const auto lock = harness.server->lockForTest();
      harness.server->clients().disconnectClient(clid, reason, "gone");
    }
    harness.pump();
  }
  // Names of the commands a peer received after the first `skip`.
  static std::vector<std::string> namesAfter(const TestPeer& peer, size_t skip) {
    std::vector<std::string> names;
    // `skip` counts from the first command received, e.g. skip 3 of 5 received gives the names of
    // the fourth and fifth.
    for (size_t i = skip; i < peer.commands.size(); ++i) names.push_back(peer.commands[i].name());
    return names;
  }
  // Counts checks whose work ran, whether or not their client was still there for the result.
  size_t workDone() { return harness.server->passwordWorker().workDone(); }
  void setServerPassword(const std::string& password) {
    // The setting holds the hash, never the plain password.
    EXPECT_TRUE(harness.store.setSetting("password", hashPassword(password)));
  }

  ServerHarness harness;
  ChannelRecord vault;
};

TEST_F(PasswordChecks, SignInWaitsForTheCheckAndLaterRequestsKeepTheirOrder) {
  setServerPassword("sesame");
  TestPeer& ann = startSignIn(2, "Ann", "sesame");
  // Everything Ann received up to the queued sign-in check; later assertions look only past this
  // point.
  const size_t before = ann.commands.size();
  // Sent while the check runs: answered after the welcome, in this order.
  send(ann, request("history", {{"scope", "3"}, {"return_code", "h1"}}));
  send(ann, request("nosuchthing", {{"return_code", "u1"}}));
  // Both requests wait behind the pending sign-in, so nothing at all reaches Ann yet.
  EXPECT_EQ(namesAfter(ann, before), std::vector<std::string>{});
  // Only the sign-in is password work; the two later requests are not queued on the worker.
  EXPECT_EQ(harness.server->passwordWorker().pending(), 1u);

  harness.finishPasswordJobs();
  const std::vector<std::string> names = namesAfter(ann, before);
  // At least the welcome and the two replies, with something in between, since welcome must be
  // first and an error last.
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names.front(), "welcome");
  const std::vector<Command> errors = ann.named("error");
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].getString("return_code"), "h1");
  EXPECT_EQ(errors[0].getInt("id", 0, -1), ErrorOk);
  EXPECT_EQ(errors[1].getString("return_code"), "u1");
  // An unknown command name is answered ErrorMalformed and still carries its return_code.
  EXPECT_EQ(errors[1].getInt("id", 0, -1), ErrorMalformed);
  EXPECT_EQ(names.back(), "error");
}

TEST_F(PasswordChecks, WrongServerPasswordIsToldAndEndsTheClientAfterTheCheck) {
  setServerPassword("sesame");
  TestPeer& watcher = harness.addPeer(3, 5000);
  ASSERT_NE(harness.connectSignedIn(watcher, "Watcher"), nullptr);
  TestPeer& eve = startSignIn(2, "Eve", "guess");
  // The wrong password is only found once the check runs.
  EXPECT_FALSE(eve.received("error"));
  harness.finishPasswordJobs();
  const std::vector<Command> errors = eve.named("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].getInt("id", 0, -1), ErrorWrongPassword);
  EXPECT_EQ(errors[0].getString("msg"), "wrong server password");
  EXPECT_FALSE(eve.received("welcome"));
  EXPECT_FALSE(watcher.received("userjoined"));
  const auto lock = harness.server->lockForTest();
  const Client* client = harness.server->clients().findClient(clidOf(eve));
  ASSERT_NE(client, nullptr);
  // The client record is still found after the failed check, but marked as leaving.
  EXPECT_TRUE(client->leaving);
}

// A client that left, was kicked, or whose clid now belongs to someone else gets
// nothing when its check comes back, and nothing is stored or announced for it.
TEST_F(PasswordChecks, SignInCheckOfAClientThatIsGoneDoesNothing) {
  setServerPassword("sesame");
  TestPeer& watcher = harness.addPeer(9, 5000);
  ASSERT_NE(harness.connectSignedIn(watcher, "Watcher"), nullptr);

  TestPeer& lost = startSignIn(2, "Lost", "sesame");
  // Lost and Kicked are each disconnected while their check is still queued, with different
  // reasons.
  kick(clidOf(lost), LeaveReason::ConnectionLost);
  TestPeer& kicked = startSignIn(3, "Kicked", "sesame");
  kick(clidOf(kicked), LeaveReason::Kicked);
  // The clid of this one is reaped and given to a newcomer before the check is back.
  TestPeer& replaced = startSignIn(4, "Replaced", "sesame");
  const uint16_t reused = clidOf(replaced);
  kick(reused, LeaveReason::ConnectionLost);
  // From here the peer neither sends nor receives, so its Connection cannot keep the client alive.
  replaced.silent = true;
  // One second later the maintenance tick has reaped the client, as the next assertion requires.
  harness.advance(1000);
  {
    const auto lock = harness.server->lockForTest();
    ASSERT_EQ(harness.server->clients().findClient(reused), nullptr);
    // Makes the next connection take the freed clid, so the newcomer can be mistaken for Replaced.
    harness.server->clients().setNextClidForTest(reused);
  }
  TestPeer& newcomer = harness.addPeer(5, 5000);
  ASSERT_EQ(harness.connect(newcomer), reused);
  const size_t newcomerBefore = newcomer.commands.size();
  const size_t watcherBefore = watcher.commands.size();

  // Three checks: Lost, Kicked and Replaced; the newcomer only connected and sent no clientinit.
  ASSERT_EQ(harness.server->passwordWorker().pending(), 3u);
  harness.finishPasswordJobs();
  // All three checks ran to the end; only what they would have sent, stored or announced is
  // dropped.
  EXPECT_EQ(workDone(), 3u);
  for (const TestPeer* peer : {&lost, &kicked}) {
    EXPECT_FALSE(peer->received("welcome"));
    EXPECT_FALSE(peer->received("error"));
  }
  // The newcomer holds Replaced's old clid and must not receive Replaced's welcome.
  EXPECT_EQ(namesAfter(newcomer, newcomerBefore), std::vector<std::string>{});
  EXPECT_EQ(namesAfter(watcher, watcherBefore), std::vector<std::string>{});
  for (const char* name : {"Lost", "Kicked", "Replaced"}) {
    EXPECT_FALSE(harness.store.findUserByName(name)) << name;
  }
  const auto lock = harness.server->lockForTest();
  const Client* client = harness.server->clients().findClient(reused);
  ASSERT_NE(client, nullptr);
  // The newcomer is still not signed in, so the old check did not sign it in.
  EXPECT_FALSE(client->joined);
}

TEST_F(PasswordChecks, JoinFinishesAfterTheCheckOrNotAtAllForAKickedClient) {
  TestPeer& bobPeer = harness.addPeer(2, 5000);
  TestPeer& watcher = harness.addPeer(3, 5000);
  Client* bob = harness.connectSignedIn(bobPeer, "Bob");
  ASSERT_NE(bob, nullptr);
  ASSERT_NE(harness.connectSignedIn(watcher, "Watcher"), nullptr);
  // `lobby` is the first listed channel, where connectSignedIn puts every client.
  const int64_t lobby = bob->cid();
  const auto join = [&](const std::string& password, const std::string& code) {
    send(bobPeer, request("joinchannel", {{"cid", std::to_string(vault.id)},
                                          {"password", password},
                                          {"return_code", code}}));
  };

  join("wrong", "j1");
  // The wrong password is only answered once the check runs.
  EXPECT_FALSE(bobPeer.received("error"));
  harness.finishPasswordJobs();
  ASSERT_EQ(bobPeer.named("error").size(), 1u);
  EXPECT_EQ(bobPeer.named("error")[0].getInt("id", 0, -1), ErrorWrongPassword);
  EXPECT_EQ(bobPeer.named("error")[0].getString("msg"), "wrong channel password");
  // A refused join leaves Bob in the lobby.
  EXPECT_EQ(bob->cid(), lobby);

  join("sesame", "j2");
  // The move waits for the check even when the password is right.
  EXPECT_EQ(bob->cid(), lobby);
  harness.finishPasswordJobs();
  EXPECT_EQ(bob->cid(), vault.id);
  // The last three commands: the move, the channel's history, then the ok reply for j2.
  const std::vector<std::string> names = namesAfter(bobPeer, bobPeer.commands.size() - 3);
  EXPECT_EQ(names, (std::vector<std::string>{"usermoved", "history", "error"}));
  EXPECT_EQ(bobPeer.named("error").back().getString("return_code"), "j2");
  EXPECT_EQ(bobPeer.named("error").back().getInt("id", 0, -1), ErrorOk);

  // Back to the lobby, then kicked while the next check runs.
  send(bobPeer, request("joinchannel", {{"cid", std::to_string(lobby)}}));
  // The lobby has no password, so this move happens at once with no queued check.
  ASSERT_EQ(bob->cid(), lobby);
  join("sesame", "j3");
  // Bob is kicked while j3's check is still queued.
  kick(bob->clid, LeaveReason::Kicked);
  const size_t bobBefore = bobPeer.commands.size();
  const size_t watcherBefore = watcher.commands.size();
  harness.finishPasswordJobs();
  // Neither Bob nor the watcher hears anything from the finished j3 check.
  EXPECT_EQ(namesAfter(bobPeer, bobBefore), std::vector<std::string>{});
  EXPECT_EQ(namesAfter(watcher, watcherBefore), std::vector<std::string>{});
}

TEST_F(PasswordChecks, JoinCheckedAgainstAPasswordChangedMeanwhileIsRefused) {
  TestPeer& peer = harness.addPeer(2, 5000);
  Client* bob = harness.connectSignedIn(peer, "Bob");
  ASSERT_NE(bob, nullptr);
  const int64_t lobby = bob->cid();
  // The join is queued with "sesame"; the channel's hash is changed before the check runs.
  send(peer, request("joinchannel", {{"cid", std::to_string(vault.id)}, {"password", "sesame"}}));
  ChannelRecord changed = vault;
  changed.password = hashPassword("other");
  ASSERT_TRUE(harness.store.updateChannel(changed));
  // Though "sesame" was right when sent, the join is refused because the hash changed before the
  // check finished.
  harness.finishPasswordJobs();
  ASSERT_EQ(peer.named("error").size(), 1u);
  EXPECT_EQ(peer.named("error")[0].getInt("id", 0, -1), ErrorWrongPassword);
  EXPECT_EQ(bob->cid(), lobby);
}

TEST_F(PasswordChecks, FullQueueAnswersSlowDownWithoutHashing) {
  setServerPassword("sesame");
  {
    const auto lock = harness.server->lockForTest();
    // With the server's limits off, only the queue's capacity decides which requests are refused.
    harness.server->limits().setEnabledForTest(false);
  }
  const size_t capacity = PasswordWorker::kDefaultCapacity;
  for (size_t i = 0; i < capacity; ++i) {
    // One user per address, with last bytes 10 upward.
    startSignIn(static_cast<int>(10 + i), "User" + std::to_string(i), "sesame");
  }
  ASSERT_EQ(harness.server->passwordWorker().pending(), capacity);

  TestPeer& late = startSignIn(2, "Late", "sesame");
  ASSERT_EQ(late.named("error").size(), 1u);
  // The refusal is sent at once, without waiting for any check.
  EXPECT_EQ(late.named("error")[0].getInt("id", 0, -1), ErrorSlowDown);
  EXPECT_EQ(late.named("error")[0].getString("msg"), "slow down");
  EXPECT_EQ(harness.server->passwordWorker().pending(), capacity);
  // No check ran, so the refused request was never hashed.
  EXPECT_EQ(workDone(), 0u);

  // A joined user's request is refused the same way and stays where it is.
  TestPeer& bobPeer = harness.addPeer(3, 5000);
  Client* bob = harness.connectSignedIn(bobPeer, "Bob");
  ASSERT_NE(bob, nullptr);
  send(bobPeer,
       request("createchannel", {{"name", "Safe"}, {"password", "x"}, {"return_code", "c"}}));
  ASSERT_EQ(bobPeer.named("error").size(), 1u);
  EXPECT_EQ(bobPeer.named("error")[0].getInt("id", 0, -1), ErrorSlowDown);
  EXPECT_EQ(bobPeer.named("error")[0].getString("return_code"), "c");
  // The refused create stores nothing.
  EXPECT_FALSE(harness.store.findChannelByName("Safe"));

  harness.finishPasswordJobs();
  // Only the queued checks ran; the two refused requests never entered the queue.
  EXPECT_EQ(workDone(), capacity);
}

TEST_F(PasswordChecks, CreateWithAPasswordIsHashedOnTheWorkerAndCountsAgainstTheAddress) {
  TestPeer& peer = harness.addPeer(2, 5000);
  ASSERT_NE(harness.connectSignedIn(peer, "Bob"), nullptr);
  const auto create = [&](const std::string& name) {
    send(peer,
         request("createchannel", {{"name", name}, {"password", "pw"}, {"return_code", name}}));
    // Each create runs its check at once, so its reply is the latest error.
    harness.finishPasswordJobs();
    return peer.named("error").back();
  };
  for (int i = 1; i <= 5; ++i) {
    const Command reply = create("Room" + std::to_string(i));
    EXPECT_EQ(reply.getInt("id", 0, -1), ErrorOk) << i;
    const Lookup<ChannelRecord> stored =
        harness.store.findChannelByName("Room" + std::to_string(i));
    ASSERT_TRUE(stored);
    EXPECT_TRUE(verifyPassword(stored->password, "pw"));
  }
  // One hash for each of the five creates.
  EXPECT_EQ(workDone(), 5u);
  const Command refused = create("Room6");
  EXPECT_EQ(refused.getInt("id", 0, -1), ErrorSlowDown);
  EXPECT_EQ(refused.getString("return_code"), "Room6");
  // The sixth create is refused from the same address before any hashing, so workDone stays at 5.
  EXPECT_EQ(workDone(), 5u);
  EXPECT_FALSE(harness.store.findChannelByName("Room6"));

  // A name taken while the hash was made is still refused.
  harness.advance(10'000);  // the address may check again
  send(peer,
       request("createchannel", {{"name", "Race"}, {"password", "pw"}, {"return_code", "r"}}));
  ChannelRecord race;
  race.name = "Race";
  // The name is taken directly in the store while the hash for "Race" is still queued.
  ASSERT_NE(harness.store.createChannel(race), 0);
  harness.finishPasswordJobs();
  // The name is checked again once the hash is done, so the create is refused as taken.
  EXPECT_EQ(peer.named("error").back().getInt("id", 0, -1), ErrorNameTaken);
}

}  // namespace
}  // namespace sondaline::test
