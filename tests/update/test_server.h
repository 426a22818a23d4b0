#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace sondaline {

// Writes a file, creating its directories; fails the calling test when it cannot.
void writeFile(const std::filesystem::path& path, std::string_view content);
[[nodiscard]] std::string readFile(const std::filesystem::path& path);
// A self-signed certificate for 127.0.0.1 with its key, made by openssl.
[[nodiscard]] bool makeCertificate(const std::filesystem::path& cert,
                                   const std::filesystem::path& key);

// A loopback HTTPS server (and a plain HTTP twin) over a directory, with a certificate
// made at start. CURL_CA_BUNDLE is pointed at that certificate for the whole test
// process. Started once and shared by every test of the binary.
class TestServer {
 public:
  static TestServer& shared();

  [[nodiscard]] bool running() const { return process_.has_value() && httpsPort_ > 0; }
  [[nodiscard]] std::string httpsUrl() const;
  [[nodiscard]] std::string httpUrl() const;
  [[nodiscard]] std::filesystem::path caFile() const { return dir() / "cert.pem"; }
  // Puts a file to serve at `urlPath` (relative, without a leading "/").
  void put(std::string_view urlPath, std::string_view content) const;
  // The directory served at httpsUrl() (and httpUrl()).
  [[nodiscard]] std::filesystem::path servedDirectory() const { return dir() / "root"; }

 private:
  TestServer();
  [[nodiscard]] std::filesystem::path dir() const { return dir_.path(); }

  test::TempDir dir_;
  std::optional<test::ChildProcess> process_;
  int httpsPort_ = 0;
  int httpPort_ = 0;
};

// A loopback TCP socket that is bound, optionally listening, and never accepts: a
// connection to it is refused (not listening) or gets no answer (listening).
class SilentPort {
 public:
  explicit SilentPort(bool listening);
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace sondaline
