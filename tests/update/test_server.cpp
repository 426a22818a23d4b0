/*
 * Gives the update tests whole-file reads and writes, a self-signed certificate made by openssl,
 * one loopback HTTPS/HTTP server and a socket that never answers. The server is built on the first
 * shared() call. Its constructor makes a certificate in a temporary directory and starts the
 * Python script over that directory's root. It then reads both port numbers from the script's
 * first output line and points CURL_CA_BUNDLE at the certificate, so later HTTPS requests in this
 * process trust it. Any failure is reported as a test failure and leaves running() false.
 */
#include "tests/update/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace sondaline {

using namespace std::chrono_literals;

void writeFile(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// A file that cannot be opened reads back as an empty string.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

bool makeCertificate(const std::filesystem::path& cert, const std::filesystem::path& key) {
  auto openssl = test::ChildProcess::start(
      "/usr/bin/openssl",
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
       key.string(), "-out", cert.string()});
  // The P-256 key is written without a passphrase (-nodes) so the server can load it unattended.
  // Success needs openssl to start and exit 0 within 30 seconds.
  return openssl && openssl->waitForExit(30s) == 0;
}

TestServer& TestServer::shared() {
  // Function-local static: constructed once on first use and shared by every test in the process.
  static TestServer server;
  return server;
}

TestServer::TestServer() {
  if (dir_.path().empty() || !makeCertificate(caFile(), dir() / "key.pem")) {
    ADD_FAILURE() << "cannot make a certificate for the test server";
    return;
  }
  std::filesystem::create_directories(dir() / "root");
  const std::string script =
      std::string(SONDALINE_SOURCE_DIR) + "/tests/update/https_test_server.py";
  process_ = test::ChildProcess::start(
      "/usr/bin/env", {"python3", script, dir() / "root", caFile(), dir() / "key.pem"});
  // Both ports must parse; for example "ports 40123 40124\n" gives HTTPS 40123 and HTTP 40124.
  if (!process_ || !process_->waitForOutput("\n", 20s) ||
      std::sscanf(process_->output().c_str(), "ports %d %d", &httpsPort_, &httpPort_) != 2) {
    ADD_FAILURE() << "test server did not start: " << (process_ ? process_->output() : "");
    // Zeroing the port makes running() false even if a child process was started.
    httpsPort_ = 0;
    return;
  }
  ::setenv("CURL_CA_BUNDLE", caFile().c_str(), 1);
}

std::string TestServer::httpsUrl() const {
  return "https://127.0.0.1:" + std::to_string(httpsPort_);
}

std::string TestServer::httpUrl() const {
  return "http://127.0.0.1:" + std::to_string(httpPort_);
}

void TestServer::put(std::string_view urlPath, std::string_view content) const {
  writeFile(servedDirectory() / urlPath, content);
}

SilentPort::SilentPort(bool listening) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The address is zero-initialised, so its port is 0 and the kernel picks a free loopback port;
  // getsockname then reads that port back.
  const bool ok = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                  (!listening || ::listen(fd_, 8) == 0) &&
                  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  EXPECT_TRUE(ok) << "cannot set up a loopback socket";
  if (ok) port_ = ntohs(address.sin_port);
}

SilentPort::~SilentPort() {
  // Closes only a descriptor that socket() actually returned.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace sondaline
