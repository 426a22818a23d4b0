/*
 * Runs a real Server on a loopback port, backed by a Store in a temporary directory, and connects
 * a ChatClient bound to 127.0.0.2. The tests check that lost handshake packets are resent, that a
 * wrong protocol version is rejected, and that connect times out when nothing answers. LossyRelay
 * sits between client and server on its own thread, forwards datagrams both ways and drops the
 * first Hello and the first Auth. A separate codec test checks that parseReject refuses a reject
 * whose text does not fit its payload.
 */
#include "client/chat_client.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "client/handshake.h"
#include "server/server.h"
#include "storage/store.h"
#include "tests/support/temp_dir.h"

namespace sondaline {
namespace {

// A UDP relay between one client and the server that drops the first Hello and the
// first Auth on their way to the server.
class LossyRelay {
 public:
  explicit LossyRelay(const Endpoint& server) : server_(server) {
    EXPECT_TRUE(socket_.open("127.0.0.1", 0));
    address = resolveEndpoint("127.0.0.1", socket_.localPort()).value_or(Endpoint{});
    thread_ = std::thread([this] { run(); });
  }
  ~LossyRelay() {
    stop_ = true;
    thread_.join();
  }

  Endpoint address;
  std::atomic<int> droppedHellos{0};
  std::atomic<int> droppedAuths{0};

 private:
  void run() {
    std::array<uint8_t, 1500> buffer;
    Endpoint client;
    while (!stop_) {
      // The short wait lets the loop notice stop_ soon after the destructor sets it, so join does
      // not hang.
      if (!socket_.waitReadable(5)) continue;
      Endpoint from;
      const int length = socket_.receive(buffer.data(), buffer.size(), from);
      if (length <= 0) continue;
      const std::span<const uint8_t> datagram(buffer.data(), static_cast<size_t>(length));
      // Anything from the server goes back to the last client address seen; everything else is
      // treated as coming from the client.
      if (from == server_) {
        (void)socket_.sendTo(client, datagram);
        continue;
      }
      client = from;
      if (const auto payload = openHandshakePacket(datagram); payload && !payload->empty()) {
        // Only the first of each kind is dropped, so the client's resend gets through.
        if ((*payload)[0] == 0 && droppedHellos == 0) {
          ++droppedHellos;
          continue;
        }
        if ((*payload)[0] == 2 && droppedAuths == 0) {
          ++droppedAuths;
          continue;
        }
      }
      (void)socket_.sendTo(server_, datagram);
    }
  }

  UdpSocket socket_;
  Endpoint server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class ChatClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(netStart());
    ASSERT_TRUE(store.open(dir.path() + "sondaline.db"));
    server = std::make_unique<Server>(store);
    ASSERT_TRUE(server->start("127.0.0.1", 0));
    address = resolveEndpoint("127.0.0.1", server->boundPort()).value_or(Endpoint{});
    ASSERT_TRUE(client.open("127.0.0.2"));
  }
  void TearDown() override {
    // The server is destroyed before netStop, so it shuts down while networking is still started.
    server.reset();
    netStop();
  }

  test::TempDir dir;
  Store store;
  std::unique_ptr<Server> server;
  Endpoint address;
  ChatClient client;
};

TEST_F(ChatClientTest, ResendsHelloAndAuthThatWereLost) {
  LossyRelay relay(address);
  // The relay's address is passed instead of the server's, so every handshake packet passes
  // through it.
  const ConnectResult result = client.connect(relay.address, 5000, std::nullopt, 2, 100);
  ASSERT_TRUE(result.ok) << result.reason;
  EXPECT_EQ(relay.droppedHellos, 1);
  EXPECT_EQ(relay.droppedAuths, 1);
  EXPECT_TRUE(client.isConnected());
  // The server lock is held while its client list is read.
  const auto lock = server->lockForTest();
  EXPECT_EQ(server->clients().size(), 1u);  // the resent Auth did not make a second client
}

TEST_F(ChatClientTest, ReportsTheRejectOfAnotherProtocolVersion) {
  // Version 3 differs from the server's, so the reject carries code 2 and its text names the
  // version the server speaks.
  const ConnectResult result = client.connect(address, 3000, std::nullopt, 3);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.rejectCode, 2);
  EXPECT_EQ(result.reason, "this server speaks protocol version 2");
}

TEST_F(ChatClientTest, GivesUpWhenNobodyAnswers) {
  UdpSocket silent;
  ASSERT_TRUE(silent.open("127.0.0.1", 0));
  const Endpoint nowhere = resolveEndpoint("127.0.0.1", silent.localPort()).value_or(Endpoint{});
  const ConnectResult result = client.connect(nowhere, 300);
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.rejectCode, -1);
  EXPECT_EQ(result.reason, "no answer from the server");
  EXPECT_FALSE(client.isConnected());
}

TEST(HandshakeCodec, RejectWhoseTextRunsPastThePayloadIsRefused) {
  const Bytes fine = {4, 0, 0, 0, 3, 0, 2, 'o', 'k'};
  const std::optional<HandshakeRejection> parsed = parseReject(fine);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->code, 3u);
  EXPECT_EQ(parsed->text, "ok");
  // The second payload differs from the accepted one in a single byte, which makes the declared
  // text longer than the bytes that follow; the third is cut short before any text.
  EXPECT_FALSE(parseReject(Bytes{4, 0, 0, 0, 3, 0, 3, 'o', 'k'}).has_value());
  EXPECT_FALSE(parseReject(Bytes{4, 0, 0, 0, 3, 0}).has_value());
}

}  // namespace
}  // namespace sondaline
