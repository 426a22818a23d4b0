#include <windows.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "app/line_reader.h"

namespace sondaline {

namespace {

// What the reading thread hands over. Shared, because a thread still blocked in a read
// when the reader goes away keeps it until its read returns.
struct Shared {
  HANDLE input = nullptr;
  std::mutex mutex;
  std::condition_variable arrived;
  std::string buffered;
  bool ended = false;
};

DWORD WINAPI readInput(void* context) {
  const std::unique_ptr<std::shared_ptr<Shared>> owner(
      static_cast<std::shared_ptr<Shared>*>(context));
  Shared& shared = **owner;
  char chunk[4096];
  for (;;) {
    DWORD got = 0;
    const BOOL ok = ReadFile(shared.input, chunk, sizeof chunk, &got, nullptr);
    std::lock_guard lock(shared.mutex);
    // A broken pipe, a closed handle, a cancelled read, end of file: the input is over.
    if (!ok || got == 0) {
      shared.ended = true;
      shared.arrived.notify_all();
      return 0;
    }
    shared.buffered.append(chunk, got);
    shared.arrived.notify_all();
  }
}

}  // namespace

// Neither a console nor a pipe handle can be waited on with a time-out, so one thread
// blocks in ReadFile and the reader waits for what it hands over.
class LineReader::Source {
 public:
  explicit Source(HANDLE input) : shared_(std::make_shared<Shared>()) {
    shared_->input = input;
    auto* context = new std::shared_ptr<Shared>(shared_);
    thread_ = CreateThread(nullptr, 0, readInput, context, 0, nullptr);
    if (thread_ == nullptr) {
      delete context;
      shared_->ended = true;
    }
  }

  ~Source() {
    if (thread_ == nullptr) return;
    // Ends a read that is still waiting; a thread that does not stop in time is left
    // to finish on its own, holding only the shared state.
    CancelSynchronousIo(thread_);
    WaitForSingleObject(thread_, 200);
    CloseHandle(thread_);
  }

  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  Fill fill(std::string& into, int waitMs) {
    std::unique_lock lock(shared_->mutex);
    shared_->arrived.wait_for(lock, std::chrono::milliseconds(waitMs),
                              [&] { return !shared_->buffered.empty() || shared_->ended; });
    if (!shared_->buffered.empty()) {
      into += shared_->buffered;
      shared_->buffered.clear();
      return Fill::Data;
    }
    return shared_->ended ? Fill::Ended : Fill::Nothing;
  }

 private:
  std::shared_ptr<Shared> shared_;
  HANDLE thread_ = nullptr;
};

InputHandle standardInputHandle() {
  return reinterpret_cast<InputHandle>(GetStdHandle(STD_INPUT_HANDLE));
}

LineReader::LineReader(InputHandle input, size_t maxLineBytes)
    : source_(std::make_unique<Source>(reinterpret_cast<HANDLE>(input))),
      maxLineBytes_(maxLineBytes) {}

LineReader::~LineReader() = default;

LineReader::Fill LineReader::fill(std::string& into, int waitMs) {
  return source_->fill(into, waitMs);
}

}  // namespace sondaline
