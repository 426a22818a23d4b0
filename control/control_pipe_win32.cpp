/*
 * Win32 helpers shared by both ends of the console pipe: pipeErrorText turns an error code into
 * trimmed system text with the code appended, and runsAsCurrentUser compares this process's token
 * user SID with another's, through tokenUser and sidOf.
 */
#include "control/control_pipe_win32.h"

#include <iterator>
#include <vector>

#include "base/wide_text_win32.h"

namespace sondaline {

namespace {

// The TOKEN_USER of a process, as raw bytes; empty when it cannot be read.
std::vector<unsigned char> tokenUser(HANDLE process) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  // This first call only learns the size the TOKEN_USER needs, so its failure is expected.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, user.data(), size, &size)) user.clear();
  CloseHandle(token);
  return user;
}

// Requires a non-empty vector filled by tokenUser; the returned SID points into that vector's
// bytes.
PSID sidOf(std::vector<unsigned char>& user) {
  return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}

}  // namespace

std::string pipeErrorText(DWORD code) {
  wchar_t buffer[256] = {};
  const DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                     buffer, static_cast<DWORD>(std::size(buffer) - 1), nullptr);
  std::string message = length > 0 ? fromWide(std::wstring_view(buffer, length)) : "unknown error";
  // Strips the trailing line break and period that system messages end with, so the text fits
  // inside longer messages.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  return message + " (" + std::to_string(code) + ")";
}

bool runsAsCurrentUser(DWORD pid) {
  std::vector<unsigned char> self = tokenUser(GetCurrentProcess());
  if (self.empty()) return false;
  const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  std::vector<unsigned char> other = tokenUser(process);
  CloseHandle(process);
  return !other.empty() && EqualSid(sidOf(self), sidOf(other));
}

}  // namespace sondaline
