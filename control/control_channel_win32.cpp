#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/owner_only_security_win32.h"
#include "base/wide_text_win32.h"
#include "control/control_channel.h"
#include "control/control_pipe_win32.h"

namespace sondaline {

namespace {

constexpr const char* kPipePrefix = "\\\\.\\pipe\\sondalined-";
// Replies waiting for a slow reader; past this no further line of that client runs
// until it has read them.
constexpr size_t kOutputLimit = 65536;
// One wait covers every handle, and a wait takes at most 64; clients beyond this find
// the pipe busy and wait for an instance (ControlClient does).
constexpr size_t kMaxPeers = 32;
constexpr DWORD kPipeBufferBytes = 65536;
constexpr DWORD kBusyPauseMs = 100;

// The folder as one spelling: absolute, backslashes, no trailing separator, upper case
// (Windows file names ignore case), so that every way of writing it meets one pipe.
std::wstring canonicalFolder(const std::string& dataDir) {
  const std::wstring given = toWide(dataDir.empty() ? "." : dataDir);
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) {
      full = given;
      break;
    }
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);
  }
  for (wchar_t& c : full) {
    if (c == L'/') c = L'\\';
  }
  while (full.size() > 1 && full.back() == L'\\') full.pop_back();
  std::wstring upper(full.size(), L'\0');
  if (full.empty() ||
      LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, full.data(),
                    static_cast<int>(full.size()), upper.data(), static_cast<int>(upper.size()),
                    nullptr, nullptr, 0) != static_cast<int>(full.size())) {
    return full;
  }
  return upper;
}

// FNV-1a, 64 bits: a name, not a secret. Who may open the pipe is its access list's
// business, and the client checks who serves it.
uint64_t nameHash(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  for (const char c : text) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

// A handle closed with its object; INVALID_HANDLE_VALUE and null both mean none.
struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

// An event for overlapped I/O: manual reset, as GetOverlappedResult expects.
UniqueHandle makeEvent() {
  return UniqueHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

// One pipe instance. Only one operation is in flight at a time: the wait for a client,
// then a read while nothing waits to be sent, else a write, as on the socket.
struct Peer {
  enum class Pending { None, Connect, Read, Write };

  UniqueHandle pipe;
  UniqueHandle event = makeEvent();
  OVERLAPPED io{};
  Pending pending = Pending::None;
  char chunk[4096];
  std::string sending;  // the bytes of the write in flight
  LineSplitter input;
  std::string output;
  bool inputEnded = false;  // the client closed its end; answer its lines, then close
  bool broken = false;      // nothing can reach the client any more

  explicit Peer(HANDLE handle) : pipe(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  // The buffers must outlive what the system still writes into them.
  ~Peer() { cancel(); }

  void cancel() {
    if (pending == Pending::None) return;
    DWORD bytes = 0;
    CancelIoEx(pipe.get(), &io);
    (void)GetOverlappedResult(pipe.get(), &io, &bytes, TRUE);
    pending = Pending::None;
  }
  void begin(Pending what) {
    ResetEvent(event.get());
    io = {};
    io.hEvent = event.get();
    pending = what;
  }
  void startRead() {
    begin(Pending::Read);
    if (!ReadFile(pipe.get(), chunk, sizeof chunk, nullptr, &io) &&
        GetLastError() != ERROR_IO_PENDING) {
      pending = Pending::None;
      endOfInput(GetLastError());
    }
    // Done at once or not, the event is set when it is; finish() takes the result.
  }
  void startWrite() {
    sending = std::move(output);
    output.clear();
    begin(Pending::Write);
    if (!WriteFile(pipe.get(), sending.data(), static_cast<DWORD>(sending.size()), nullptr, &io) &&
        GetLastError() != ERROR_IO_PENDING) {
      pending = Pending::None;
      broken = true;
    }
  }
  void endOfInput(DWORD code) {
    // A client that closed its end (the pipe has no half-close): a line cut off here
    // never runs.
    inputEnded = true;
    broken = code != ERROR_BROKEN_PIPE && code != ERROR_PIPE_NOT_CONNECTED;
  }
  // Takes the result of the operation in flight, if it ended.
  void finish() {
    if (pending == Pending::None) return;
    DWORD bytes = 0;
    const bool done = GetOverlappedResult(pipe.get(), &io, &bytes, FALSE);
    const DWORD code = done ? ERROR_SUCCESS : GetLastError();
    if (code == ERROR_IO_INCOMPLETE) return;
    const Pending what = pending;
    pending = Pending::None;
    if (what == Pending::Read) {
      if (done) {
        input.feed(std::string_view(chunk, bytes));
      } else {
        endOfInput(code);
      }
    } else if (!done) {
      broken = true;
    } else if (bytes < sending.size()) {
      output.insert(0, sending, bytes);
    }
  }
};

}  // namespace

std::string controlAddress(const std::string& dataDir) {
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx",
                static_cast<unsigned long long>(nameHash(fromWide(canonicalFolder(dataDir)))));
  return kPipePrefix + std::string(hex);
}

struct ControlChannel::Impl {
  ControlDispatch dispatch;
  std::wstring name;
  UniqueHandle stopEvent = makeEvent();
  // The instance waiting for the next client; none while kMaxPeers are attached.
  std::unique_ptr<Peer> listener;
  bool connecting = false;
  bool instanceFailed = false;
  std::vector<std::unique_ptr<Peer>> peers;
  std::thread worker;

  // A new instance of the pipe, open to the current user only and to local clients
  // only; null with `code` set when it cannot be made. `first` fails when the name is
  // taken, by anyone.
  [[nodiscard]] std::unique_ptr<Peer> createInstance(bool first, DWORD& code) const {
    OwnerOnlySecurity security(OwnerOnlySecurity::Kind::File);
    // Without it the pipe would get the default access list, which lets everyone read.
    if (security.attributes() == nullptr) {
      code = ERROR_INVALID_SECURITY_DESCR;
      return nullptr;
    }
    const DWORD mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                       (first ? static_cast<DWORD>(FILE_FLAG_FIRST_PIPE_INSTANCE) : 0);
    const HANDLE pipe = CreateNamedPipeW(
        name.c_str(), mode,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kPipeBufferBytes, kPipeBufferBytes, 0, security.attributes());
    code = GetLastError();
    auto made = std::make_unique<Peer>(pipe);
    if (!made->pipe) return nullptr;
    if (!made->event) {
      code = GetLastError();
      return nullptr;
    }
    return made;
  }

  void run();
  // Keeps an instance waiting for a client; moves connected ones to `peers`. False
  // when that failed (tried again after a pause).
  bool listen();
  // The listener got a client and joins `peers`. A new instance takes its place first:
  // while one instance exists the name stays ours.
  void adopt();
  // Runs the client's complete lines and starts sending the replies or reading more.
  // False when the connection is finished or broken.
  bool serve(Peer& peer);
  void stopPeers();
};

void ControlChannel::Impl::adopt() {
  DWORD code = 0;
  std::unique_ptr<Peer> next = createInstance(false, code);
  if (!next && !instanceFailed) {
    Log::writef(LogLevel::Warn, "server", "cannot open another console pipe instance: %s",
                pipeErrorText(code).c_str());
  }
  instanceFailed = next == nullptr;
  peers.push_back(std::move(listener));
  listener = std::move(next);
}

bool ControlChannel::Impl::listen() {
  bool retried = false;
  while (!connecting && peers.size() < kMaxPeers) {
    if (!listener) {
      DWORD code = 0;
      listener = createInstance(false, code);
      if (!listener) {
        // Tried again after a pause; said once.
        if (!instanceFailed) {
          Log::writef(LogLevel::Warn, "server", "cannot open another console pipe instance: %s",
                      pipeErrorText(code).c_str());
        }
        instanceFailed = true;
        return false;
      }
      instanceFailed = false;
    }
    listener->begin(Peer::Pending::Connect);
    const bool connected = ConnectNamedPipe(listener->pipe.get(), &listener->io);
    const DWORD code = GetLastError();
    if (connected || code != ERROR_IO_PENDING) listener->pending = Peer::Pending::None;
    if (connected) {
      adopt();
      continue;
    }
    if (code == ERROR_IO_PENDING) {
      connecting = true;
      instanceFailed = false;
    } else if (code == ERROR_PIPE_CONNECTED) {  // the client came before the call
      adopt();
    } else if (!retried && DisconnectNamedPipe(listener->pipe.get())) {
      retried = true;  // a client that came and went already: the instance is reused
    } else {
      if (!instanceFailed) {
        Log::writef(LogLevel::Warn, "server", "console pipe wait for a client failed: %s",
                    pipeErrorText(code).c_str());
      }
      instanceFailed = true;  // said once; tried again after a pause
      return false;
    }
  }
  return true;
}

bool ControlChannel::Impl::serve(Peer& peer) {
  peer.finish();
  while (!peer.broken && peer.pending == Peer::Pending::None) {
    while (peer.output.size() < kOutputLimit) {
      const std::optional<LineSplitter::Event> event = peer.input.next();
      if (!event) break;
      peer.output += frameReply(event->tooLong ? lineTooLongReply() : dispatch(event->line));
    }
    if (!peer.output.empty()) {
      peer.startWrite();
    } else if (peer.inputEnded) {
      return false;
    } else {
      peer.startRead();
    }
  }
  return !peer.broken;
}

void ControlChannel::Impl::run() {
  std::vector<HANDLE> waits;
  for (;;) {
    if (connecting) {
      DWORD bytes = 0;
      const bool done = GetOverlappedResult(listener->pipe.get(), &listener->io, &bytes, FALSE);
      if (done || GetLastError() != ERROR_IO_INCOMPLETE) {
        connecting = false;
        listener->pending = Peer::Pending::None;
      }
      if (done) {
        adopt();
      } else if (!connecting) {  // the client left at once; listen() takes the next
        (void)DisconnectNamedPipe(listener->pipe.get());
      }
    }
    const bool listening = listen();
    // Lines already received run first; finished or broken connections go.
    for (auto it = peers.begin(); it != peers.end();) {
      if (serve(**it)) {
        ++it;
      } else {
        it = peers.erase(it);
      }
    }
    // Room again for a client, who may already be waiting on the listener.
    if (listening && !connecting && peers.size() < kMaxPeers) continue;

    waits.assign({stopEvent.get()});
    if (connecting) waits.push_back(listener->event.get());
    for (const std::unique_ptr<Peer>& peer : peers) {
      if (peer->pending != Peer::Pending::None) waits.push_back(peer->event.get());
    }
    const DWORD woke = WaitForMultipleObjects(static_cast<DWORD>(waits.size()), waits.data(), FALSE,
                                              listening ? INFINITE : kBusyPauseMs);
    if (woke == WAIT_OBJECT_0) break;  // stop()
    if (woke == WAIT_FAILED) {
      Log::writef(LogLevel::Error, "server", "console channel wait failed: %s",
                  pipeErrorText(GetLastError()).c_str());
      break;
    }
  }
  stopPeers();
}

void ControlChannel::Impl::stopPeers() {
  listener.reset();
  connecting = false;
  // What was answered goes out if the client takes it now.
  for (const std::unique_ptr<Peer>& peer : peers) {
    peer->finish();
    if (peer->pending == Peer::Pending::None && !peer->broken && !peer->output.empty()) {
      peer->startWrite();
      peer->finish();
    }
  }
  // Closing (not disconnecting) an instance leaves what it sent readable by the client.
  peers.clear();
}

ControlChannel::ControlChannel() = default;

ControlChannel::~ControlChannel() {
  stop();
}

bool ControlChannel::start(const std::string& dataDir, ControlDispatch dispatch,
                           std::string& error) {
  stop();
  auto impl = std::make_unique<Impl>();
  impl->dispatch = std::move(dispatch);
  const std::string address = controlAddress(dataDir);
  impl->name = toWide(address);
  if (!impl->stopEvent) {
    error = "cannot start the console channel: " + pipeErrorText(GetLastError());
    return false;
  }
  // The first instance claims the name; a pipe lives only as long as its server, so
  // nothing is left behind to replace. Asking first as well: Wine ignores the flag.
  if (WaitNamedPipeW(impl->name.c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND) {
    error = "another process serves the console at " + address;
    return false;
  }
  DWORD code = 0;
  impl->listener = impl->createInstance(true, code);
  if (!impl->listener) {
    error = code == ERROR_ACCESS_DENIED || code == ERROR_PIPE_BUSY
                ? "another process serves the console at " + address
                : "cannot open the console pipe " + address + ": " + pipeErrorText(code);
    return false;
  }
  impl->worker = std::thread([raw = impl.get()] { raw->run(); });
  impl_ = std::move(impl);
  return true;
}

void ControlChannel::stop() {
  if (!impl_) return;
  SetEvent(impl_->stopEvent.get());
  impl_->worker.join();
  impl_.reset();
}

}  // namespace sondaline
