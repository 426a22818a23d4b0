/*
 * Implements LocalStream over a named pipe opened for overlapped I/O. Sending and receiving each
 * own an Operation, an event plus OVERLAPPED pair that is reset before every call and waited on
 * with a limit, so a blocked send on one thread does not stall a receive on another. A timed-out
 * receive is cancelled and reports zero bytes, which becomes an empty string; failures become
 * nullopt.
 */
#include <windows.h>

#include "base/wide_text_win32.h"
#include "tests/support/local_stream.h"

namespace sondaline::test {

namespace {

// One overlapped operation waited for with a time limit; the handle is opened for
// overlapped I/O so that a send on one thread does not hold up a receive on another.
class Operation {
 public:
  // A manual-reset event, created unsignalled, that the I/O signals on completion.
  Operation() : event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~Operation() {
    if (event_ != nullptr) CloseHandle(event_);
  }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  OVERLAPPED* start() {
    // The same event and OVERLAPPED are reused for every call, so both are cleared before each new
    // operation.
    ResetEvent(event_);
    io_ = {};
    io_.hEvent = event_;
    return &io_;
  }
  // The bytes moved, or nothing when the operation failed. Past `waitMs` it is
  // cancelled; what it moved before that still counts.
  std::optional<DWORD> finish(HANDLE handle, bool started, DWORD waitMs) {
    // A call that neither completed at once nor went pending has failed outright.
    if (!started && GetLastError() != ERROR_IO_PENDING) return std::nullopt;
    // After a timeout the operation is cancelled, and GetOverlappedResult with its wait flag set
    // then waits for it to settle, so neither the buffer nor io_ is in use once finish returns.
    if (WaitForSingleObject(event_, waitMs) != WAIT_OBJECT_0) CancelIoEx(handle, &io_);
    DWORD bytes = 0;
    if (GetOverlappedResult(handle, &io_, &bytes, TRUE)) return bytes;
    // A cancelled operation counts as moving nothing: receive turns it into an empty string, send
    // into failure.
    if (GetLastError() == ERROR_OPERATION_ABORTED) return DWORD{0};
    return std::nullopt;
  }

 private:
  HANDLE event_;
  OVERLAPPED io_{};
};

}  // namespace

// Separate Operations give a send and a receive their own event and OVERLAPPED, so they can run at
// the same time.
struct LocalStream::Impl {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  Operation sending;
  Operation receiving;
};

LocalStream::LocalStream(const std::string& address) : impl_(std::make_unique<Impl>()) {
  const std::wstring name = toWide(address);
  // Retries only while every pipe instance is busy, waiting up to 100 ms each time for one to free
  // up, 50 times at most; any other error or a success stops the loop.
  for (int attempt = 0; attempt < 50; ++attempt) {
    impl_->pipe = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OVERLAPPED, nullptr);
    if (impl_->pipe != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY) break;
    WaitNamedPipeW(name.c_str(), 100);
  }
}

LocalStream::~LocalStream() {
  close();
}

bool LocalStream::connected() const {
  return impl_->pipe != INVALID_HANDLE_VALUE;
}

bool LocalStream::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const bool started = WriteFile(impl_->pipe, bytes.data(), static_cast<DWORD>(bytes.size()),
                                   nullptr, impl_->sending.start());
    const std::optional<DWORD> sent = impl_->sending.finish(impl_->pipe, started, INFINITE);
    // Zero bytes written counts as failure, so the loop cannot spin without progress.
    if (!sent || *sent == 0) return false;
    bytes.remove_prefix(*sent);
  }
  return true;
}

std::optional<std::string> LocalStream::receive(std::chrono::milliseconds wait) {
  char chunk[4096];
  const bool started =
      ReadFile(impl_->pipe, chunk, sizeof chunk, nullptr, impl_->receiving.start());
  const std::optional<DWORD> got =
      impl_->receiving.finish(impl_->pipe, started, static_cast<DWORD>(wait.count()));
  if (!got) return std::nullopt;
  // A timeout gives zero bytes here and so an empty string.
  return std::string(chunk, *got);
}

bool LocalStream::finishSending() {
  // A pipe handle has no write-only shutdown, so this side cannot end its sending alone.
  return false;
}

void LocalStream::close() {
  if (impl_->pipe != INVALID_HANDLE_VALUE) CloseHandle(impl_->pipe);
  impl_->pipe = INVALID_HANDLE_VALUE;
}

bool localAddressExists(const std::string& address) {
  // A 1 ms wait succeeds when an instance is free; a busy or timed-out pipe fails with another
  // error and still counts as present, and only ERROR_FILE_NOT_FOUND means absent.
  if (WaitNamedPipeW(toWide(address).c_str(), 1)) return true;
  return GetLastError() != ERROR_FILE_NOT_FOUND;
}

// A pipe ends with the process that made it, so no stale leftover can be created.
bool leaveStaleSocket(const std::string&) {
  return false;
}

}  // namespace sondaline::test
