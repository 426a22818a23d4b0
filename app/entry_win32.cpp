#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/process_entry.h"
#include "base/wide_text_win32.h"

// wmain (linked with -municode): the arguments arrive as UTF-16 and are handed on as
// UTF-8, so names outside the code page survive.
int wmain(int argc, wchar_t** argv) {
  // Lines end in "\n" alone, as on every platform; the console shows UTF-8.
  (void)_setmode(_fileno(stdout), _O_BINARY);
  (void)_setmode(_fileno(stderr), _O_BINARY);
  SetConsoleOutputCP(CP_UTF8);
  SetConsoleCP(CP_UTF8);

  std::vector<std::string> texts;
  texts.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) texts.push_back(sondaline::fromWide(argv[i]));
  std::vector<const char*> pointers;
  for (const std::string& text : texts) pointers.push_back(text.c_str());
  pointers.push_back(nullptr);
  return sondaline::runSondalined(argc, pointers.data());
}
