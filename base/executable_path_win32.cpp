#include <windows.h>

#include <vector>

#include "base/executable_path.h"
#include "base/wide_text_win32.h"

namespace sondaline {

std::string executablePath() {
  // Long paths exceed MAX_PATH: grow until the whole path fits.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return fromWide(std::wstring_view(buffer.data(), length));
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace sondaline
