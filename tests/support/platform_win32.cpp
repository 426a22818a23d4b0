/*
 * Windows side of the platform helpers. Wine is detected by an export that only its ntdll has. The
 * owner-only check reads the current user's SID from the process token, then fetches the file's
 * DACL and accepts it only if it is protected from inheritance, has at least one entry, and every
 * entry allows access to that same SID. Running as another user is not supported here.
 */
#include <windows.h>

#include <aclapi.h>

#include <vector>

#include "base/wide_text_win32.h"
#include "tests/support/platform.h"

namespace sondaline::test {

bool underWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Only Wine's ntdll exports wine_get_version, so finding it marks the process as running under
  // Wine.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool isOwnerOnly(const std::string& path) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  DWORD size = 0;
  // The first call only reports the buffer size the TokenUser data needs.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  const bool haveUser = size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size);
  CloseHandle(token);
  if (!haveUser) return false;
  // self points into user's buffer, which has to stay alive while the SID is compared.
  const PSID self = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;

  PACL acl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(toWide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &acl, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  // A missing DACL, one not protected from inherited entries, or an empty one all fail the check.
  bool ok = acl != nullptr && GetSecurityDescriptorControl(descriptor, &control, &revision) &&
            (control & SE_DACL_PROTECTED) != 0 && acl->AceCount > 0;
  // Each entry has to be an allow entry for the current user; any deny entry or entry for another
  // SID makes ok false and stops the loop.
  for (DWORD i = 0; ok && i < acl->AceCount; ++i) {
    void* entry = nullptr;
    ok = GetAce(acl, i, &entry) &&
         static_cast<ACE_HEADER*>(entry)->AceType == ACCESS_ALLOWED_ACE_TYPE &&
         EqualSid(&static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart, self);
  }
  // acl points into the descriptor, so freeing the descriptor releases both.
  LocalFree(descriptor);
  return ok;
}

std::optional<int> runAsAnotherUser(const std::function<int()>&) {
  return std::nullopt;
}

}  // namespace sondaline::test
