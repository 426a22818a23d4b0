/*
 * Runs the self-update: checkForUpdate fetches the manifest, compares versions, downloads the
 * newer build, checks its SHA-256 against the manifest and leaves it beside the executable as
 * ".new". applyUpdate then moves the running file to ".old", moves ".new" into its place and
 * restarts through replaceProcess, and removeOldExecutable deletes ".old" on a later run.
 * applyUpdate relies on the ".new" file that a Downloaded result leaves behind.
 */
#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>

#include "base/executable_path.h"
#include "base/log.h"
#include "base/text.h"
#include "update/http_get.h"
#include "update/manifest.h"
#include "update/update_platform.h"
#include "update/updater.h"

#ifndef SONDALINE_UPDATE_BASE_URL
#define SONDALINE_UPDATE_BASE_URL "https://updates.invalid"
#endif

namespace sondaline {
namespace {

constexpr const char* kManifestPath = "/sondaline/manifest.txt";
constexpr int64_t kManifestTimeoutMs = 5000;
constexpr int64_t kBuildTimeoutMs = 120000;
// 256 MiB (256 × 1024 × 1024) caps both the manifest and the build download.
constexpr size_t kMaxDownloadBytes = 268435456;

// Without a signature on the manifest, TLS is all that vouches for it and its digest.
bool isPlainHttp(std::string_view url) {
  return startsWith(toLowerAscii(url), "http://");
}

std::string sha256Hex(std::span<const uint8_t> bytes) {
  std::array<uint8_t, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
  return hexEncode(digest);
}

UpdateResult finish(UpdateResult result, std::string message, std::string& text) {
  text = std::move(message);
  return result;
}

}  // namespace

std::string defaultUpdateBaseUrl() {
  return SONDALINE_UPDATE_BASE_URL;
}

UpdateResult checkForUpdate(const std::string& baseUrl, std::string& text) {
  return checkForUpdate(baseUrl, executablePath(), text);
}

UpdateResult checkForUpdate(const std::string& baseUrl, const std::string& executable,
                            std::string& text) {
  text.clear();
  std::string base = baseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string manifestUrl = base + kManifestPath;
  if (isPlainHttp(manifestUrl)) {
    return finish(UpdateResult::Problem, "update server url must use https: " + manifestUrl, text);
  }

  Bytes body;
  std::string error;
  // Only a failed manifest fetch is Skipped; every later failure is reported as Problem.
  if (!httpGet(manifestUrl, body, error, kManifestTimeoutMs, kMaxDownloadBytes)) {
    return finish(UpdateResult::Skipped, "update check skipped: " + error, text);
  }
  const std::optional<Manifest> manifest = parseManifest(asText(body));
  if (!manifest) {
    return finish(UpdateResult::Problem, "update manifest is malformed", text);
  }
  const std::string& version = manifest->version;
  // std::array compares element by element, so 1.10.0 is newer than 1.9.9, while an equal or older
  // manifest version gives UpToDate.
  if (parseVersion(version) <= parseVersion(kProgramVersion)) {
    return finish(UpdateResult::UpToDate, std::string("up to date (") + kProgramVersion + ")",
                  text);
  }
  const std::string& buildUrl = manifest->serverUrl;
  const std::string& digest = manifest->serverSha256;
  if (buildUrl.empty() || digest.empty()) {
    return finish(UpdateResult::Problem, "manifest carries no server build", text);
  }
  if (isPlainHttp(buildUrl)) {
    return finish(UpdateResult::Problem, "server build url must use https: " + buildUrl, text);
  }

  Log::writef(LogLevel::Info, "update", "downloading server %s", version.c_str());
  // body is reused; httpGet clears it before reading the build.
  if (!httpGet(buildUrl, body, error, kBuildTimeoutMs, kMaxDownloadBytes)) {
    return finish(UpdateResult::Problem, "download failed: " + error, text);
  }
  // sodium_init must succeed before hashing; the hex digest is compared with the lower-cased
  // manifest value, and on a mismatch nothing is written.
  if (sodium_init() < 0 || sha256Hex(body) != digest) {
    return finish(UpdateResult::Problem, "downloaded file does not match the manifest hash", text);
  }
  // ".new" is written only after the digest has matched.
  if (executable.empty() || !writeExecutableFile(executable + ".new", body)) {
    return finish(UpdateResult::Problem, "cannot write next to the executable", text);
  }
  return finish(UpdateResult::Downloaded, version, text);
}

std::vector<std::string> restartArguments(int argc, const char* const* argv) {
  std::vector<std::string> arguments{"--no-update"};
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  return arguments;
}

void applyUpdate(const std::vector<std::string>& arguments) {
  applyUpdate(executablePath(), arguments);
}

void applyUpdate(const std::string& executable, const std::vector<std::string>& arguments) {
  if (executable.empty()) return;
  const std::string oldBuild = executable + ".old";
  const std::string newBuild = executable + ".new";
  // Clears any leftover ".old" before the running executable is moved to that name.
  removeFileQuietly(oldBuild);
  // If this first rename fails, no file has moved yet.
  if (!renameReplacing(executable, oldBuild)) return;
  if (!renameReplacing(newBuild, executable)) {
    (void)renameReplacing(oldBuild, executable);
    return;
  }
  // Returns only when the new build could not be started.
  replaceProcess(executable, arguments);
  // Still here: the new build would not start, so keep running on a program that does.
  (void)renameReplacing(executable, newBuild);
  (void)renameReplacing(oldBuild, executable);
}

void removeOldExecutable() {
  removeOldExecutable(executablePath());
}

void removeOldExecutable(const std::string& executable) {
  if (!executable.empty()) removeFileQuietly(executable + ".old");
}

}  // namespace sondaline
