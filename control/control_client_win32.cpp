#include <windows.h>

#include "base/wide_text_win32.h"
#include "control/control_channel.h"
#include "control/control_client.h"
#include "control/control_pipe_win32.h"

namespace sondaline {

namespace {

// How long to wait for a free instance while the server attends to other operators.
constexpr DWORD kBusyWaitMs = 5000;

}  // namespace

struct ControlClient::Impl {
  HANDLE pipe = INVALID_HANDLE_VALUE;

  ~Impl() {
    if (pipe != INVALID_HANDLE_VALUE) CloseHandle(pipe);
  }
};

ControlClient::ControlClient() = default;
ControlClient::~ControlClient() = default;
ControlClient::ControlClient(ControlClient&&) noexcept = default;
ControlClient& ControlClient::operator=(ControlClient&&) noexcept = default;

bool ControlClient::connect(const std::string& dataDir, std::string& error) {
  impl_.reset();
  replies_ = ReplyReader{};
  const std::string address = controlAddress(dataDir);
  const std::wstring name = toWide(address);
  auto impl = std::make_unique<Impl>();
  for (;;) {
    // SECURITY_IDENTIFICATION: the server may learn who we are, not act as us.
    impl->pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                             SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (impl->pipe != INVALID_HANDLE_VALUE) break;
    const DWORD code = GetLastError();
    if (code == ERROR_PIPE_BUSY && WaitNamedPipeW(name.c_str(), kBusyWaitMs)) continue;
    error = "cannot reach the console at " + address + ": " + pipeErrorText(code);
    if (code == ERROR_FILE_NOT_FOUND) error += " (is sondalined running with this data directory?)";
    return false;
  }
  // Pipe names are open to every local user: one of them could have taken ours first.
  // What an operator types (passwords among it) goes only to a server of their own.
  ULONG serverPid = 0;
  if (!GetNamedPipeServerProcessId(impl->pipe, &serverPid) || !runsAsCurrentUser(serverPid)) {
    error = "the console at " + address +
            " is not served by the current user (or that "
            "cannot be checked)";
    return false;
  }
  impl_ = std::move(impl);
  return true;
}

void ControlClient::sendBytes(std::string_view bytes) {
  for (size_t sent = 0; sent < bytes.size();) {
    DWORD wrote = 0;
    if (!WriteFile(impl_->pipe, bytes.data() + sent, static_cast<DWORD>(bytes.size() - sent),
                   &wrote, nullptr) ||
        wrote == 0) {
      break;
    }
    sent += wrote;
  }
}

bool ControlClient::receiveBytes(std::string& bytes, std::string& error) {
  char chunk[4096];
  DWORD got = 0;
  if (!ReadFile(impl_->pipe, chunk, sizeof chunk, &got, nullptr)) {
    const DWORD code = GetLastError();
    error = code == ERROR_BROKEN_PIPE || code == ERROR_PIPE_NOT_CONNECTED
                ? std::string("the server closed the console")
                : "console connection failed: " + pipeErrorText(code);
    return false;
  }
  bytes.append(chunk, got);
  return true;
}

}  // namespace sondaline
