/*
 * Tests httpGet, which fetches a URL into a byte buffer within a timeout in milliseconds and a
 * size cap in bytes. It returns false and sets an error text on failure. All cases run against one
 * local TestServer shared by the tests. The server serves HTTPS and plain HTTP, with redirecting
 * paths under "/hop/" and "/to-http/". SetUp stores the three files each test reads.
 */
#include "update/http_get.h"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "tests/update/test_server.h"

namespace sondaline {
namespace {

class HttpGetTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server().running());
    server().put("file.txt", "hello over tls");
    server().put("empty.txt", "");
    server().put("big.bin", std::string(100000, 'x'));
  }
  static TestServer& server() { return TestServer::shared(); }
};

TEST_F(HttpGetTest, FetchesBodiesDirectlyOverRedirectsAndInPlainHttp) {
  struct Case {
    std::string url;
    std::string body;
  };
  const std::string https = server().httpsUrl();
  const Case cases[] = {
      {https + "/file.txt", "hello over tls"},
      {https + "/empty.txt", ""},
      {https + "/hop/5/file.txt", "hello over tls"},
      {server().httpUrl() + "/file.txt", "hello over tls"},
  };
  for (const Case& c : cases) {
    // The body and error are filled beforehand, so success must replace the body and clear the
    // error.
    Bytes body{'s', 't', 'a', 'l', 'e'};
    std::string error = "stale";
    EXPECT_TRUE(httpGet(c.url, body, error, 5000, 1 << 20)) << c.url << ": " << error;
    EXPECT_EQ(asText(body), c.body) << c.url;
    EXPECT_EQ(error, "") << c.url;
  }
}

TEST_F(HttpGetTest, SizeCapAcceptsExactlyTheMaximumAndStopsOneByteEarlier) {
  Bytes body;
  std::string error;
  // A cap equal to the size (100000) is accepted. A cap one byte smaller fails, and the buffer's
  // capacity shows it never grew past the cap.
  ASSERT_TRUE(httpGet(server().httpsUrl() + "/big.bin", body, error, 5000, 100000)) << error;
  EXPECT_EQ(body.size(), 100000u);

  Bytes capped;
  EXPECT_FALSE(httpGet(server().httpsUrl() + "/big.bin", capped, error, 5000, 99999));
  EXPECT_EQ(error, "response too large");
  EXPECT_LE(capped.capacity(), 99999u);
}

TEST_F(HttpGetTest, ReportsEachFailureWithItsText) {
  struct Case {
    std::string url;
    std::string error;
  };
  const std::string https = server().httpsUrl();
  // The port is read from the HTTPS URL after its last colon.
  const std::string port = https.substr(https.rfind(':') + 1);
  const SilentPort closed(false);
  const Case cases[] = {
      {"127.0.0.1:" + port + "/file.txt", "malformed url"},
      {"ftp://127.0.0.1:" + port + "/file.txt", "malformed url"},
      {"https://" + std::string(256, 'a') + "/file.txt", "malformed url"},
      {https + "/" + std::string(2047, 'p'), "malformed url"},
      {https + "/missing.txt", "http status 404"},
      {https + "/hop/6/file.txt", "request failed (47)"},
      // Leaving HTTPS for plain HTTP on a redirect is refused.
      {https + "/to-http/file.txt", "request failed (1)"},
      // The certificate names 127.0.0.1 only.
      {"https://localhost:" + port + "/file.txt", "request failed (60)"},
      {"https://127.0.0.1:" + std::to_string(closed.port()) + "/", "request failed (7)"},
  };
  for (const Case& c : cases) {
    Bytes body;
    std::string error;
    EXPECT_FALSE(httpGet(c.url, body, error, 5000, 1 << 20)) << c.url;
    EXPECT_EQ(error, c.error) << c.url;
  }
}

TEST_F(HttpGetTest, RefusesAServerTheCaBundleDoesNotVouchFor) {
  const test::TempDir other;
  const std::string otherCert = other.path() + "cert.pem";
  ASSERT_TRUE(makeCertificate(otherCert, other.path() + "key.pem"));
  const std::string ours = server().caFile().string();
  // Both another certificate bundle and the system store reject the test server's certificate. The
  // shared server's bundle is set again afterwards, because the later tests depend on it.
  for (const char* bundle : {otherCert.c_str(), static_cast<const char*>(nullptr)}) {
    if (bundle) {
      ::setenv("CURL_CA_BUNDLE", bundle, 1);
    } else {
      ::unsetenv("CURL_CA_BUNDLE");
    }
    Bytes body;
    std::string error;
    EXPECT_FALSE(httpGet(server().httpsUrl() + "/file.txt", body, error, 5000, 1 << 20));
    EXPECT_EQ(error, "request failed (60)") << (bundle ? "other bundle" : "system store");
  }
  ::setenv("CURL_CA_BUNDLE", ours.c_str(), 1);
}

TEST_F(HttpGetTest, GivesUpOnAServerThatAcceptsButNeverAnswers) {
  const SilentPort silent(true);
  const std::string hostPort = "127.0.0.1:" + std::to_string(silent.port());
  // Over HTTPS the TLS handshake stalls; over HTTP the response never comes.
  for (const std::string& url : {"https://" + hostPort + "/", "http://" + hostPort + "/"}) {
    Bytes body;
    std::string error;
    // The timeout is shortened to 1000 ms so the stalled requests end quickly.
    EXPECT_FALSE(httpGet(url, body, error, 1000, 1 << 20));
    EXPECT_EQ(error, "request failed (28)") << url;
  }
}

}  // namespace
}  // namespace sondaline
