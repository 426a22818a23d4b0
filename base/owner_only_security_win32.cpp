#include "base/owner_only_security_win32.h"

#include <sddl.h>

#include <string>
#include <vector>

namespace sondaline {

namespace {

// The current user's SID as text ("S-1-5-21-..."), or "" when it cannot be read.
std::wstring currentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  std::wstring text;
  if (size > 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) {
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    LPWSTR sid = nullptr;
    if (ConvertSidToStringSidW(user->User.Sid, &sid)) {
      text = sid;
      LocalFree(sid);
    }
  }
  CloseHandle(token);
  return text;
}

}  // namespace

OwnerOnlySecurity::OwnerOnlySecurity(Kind kind) {
  const std::wstring sid = currentUserSid();
  if (sid.empty()) return;
  // D:P = a protected access list (nothing inherited from the parent); one entry
  // granting full access (FA) to the user; OICI lets files and folders inside inherit it.
  const std::wstring sddl =
      L"D:P(A;" + std::wstring(kind == Kind::Directory ? L"OICI" : L"") + L";FA;;;" + sid + L")";
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                            &descriptor_, nullptr)) {
    descriptor_ = nullptr;
    return;
  }
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = descriptor_;
  attributes_.bInheritHandle = FALSE;
}

OwnerOnlySecurity::~OwnerOnlySecurity() {
  if (descriptor_ != nullptr) LocalFree(descriptor_);
}

}  // namespace sondaline
