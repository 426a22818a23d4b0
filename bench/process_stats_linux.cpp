/*
 * Reads process and thread CPU time, resident memory and a steady clock from Linux /proc files and
 * clock calls.
 */
#include "bench/process_stats.h"

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"

namespace sondaline {
namespace {

std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Sum of the first field of /proc/<pid>/task/*/schedstat: time spent running.
std::optional<int64_t> scheduledNanos(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/task";
  const std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir(folder.c_str()), ::closedir);
  if (!tasks) return std::nullopt;
  int64_t total = 0;
  while (const dirent* entry = ::readdir(tasks.get())) {
    // Skips "." and ".."; each remaining entry is one thread's folder.
    if (entry->d_name[0] == '.') continue;
    const std::optional<std::string> text =
        readSmallFile(folder + "/" + entry->d_name + "/schedstat");
    if (!text) continue;  // the thread ended meanwhile
    total += parseInt64(*text, 0);
  }
  return total;
}

// utime + stime of /proc/<pid>/stat, counted after the command name's closing ")".
std::optional<int64_t> tickNanos(pid_t pid) {
  const std::optional<std::string> text = readSmallFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The last ')' ends the command name, which may itself hold spaces or parentheses; close + 2
  // skips it and the space after it.
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  const std::vector<std::string> fields = splitText(text->substr(close + 2), ' ', false);
  // Fields from the state (3rd of the file) on; utime is the 14th, stime the 15th.
  if (fields.size() < 13) return std::nullopt;
  const int64_t ticks = parseInt64(fields[11], 0) + parseInt64(fields[12], 0);
  const long perSecond = ::sysconf(_SC_CLK_TCK);
  // Ticks to nanoseconds, with 100 per second when sysconf fails: at 100 ticks a second each tick
  // is 10,000,000 ns.
  return ticks * (1000000000 / (perSecond > 0 ? perSecond : 100));
}

}  // namespace

CpuMeter::CpuMeter(pid_t pid) : pid_(pid) {
  const std::optional<int64_t> scheduled = scheduledNanos(pid);
  // Chosen once: precise only when the schedstat files are readable and sum to more than zero, so
  // read() never switches sources between readings.
  precise_ = scheduled && *scheduled > 0;
}

std::optional<int64_t> CpuMeter::read() const {
  return precise_ ? scheduledNanos(pid_) : tickNanos(pid_);
}

int64_t threadCpuNanos() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::optional<int64_t> residentBytes(pid_t pid) {
  const std::optional<std::string> text = readSmallFile("/proc/" + std::to_string(pid) + "/statm");
  if (!text) return std::nullopt;
  const std::vector<std::string> fields = splitText(*text, ' ', false);
  if (fields.size() < 2) return std::nullopt;
  // The second statm field counts resident pages: 2500 pages of 4096 bytes give 10,240,000 bytes.
  return parseInt64(fields[1], 0) * ::sysconf(_SC_PAGESIZE);
}

int64_t steadyNanos() {
  // A steady clock has no fixed origin, so only differences between calls mean anything.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace sondaline
