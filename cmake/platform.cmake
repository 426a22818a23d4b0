# Platform files are chosen by suffix: each folder lists foo_${SONDALINE_PLATFORM}.cpp,
# which is foo_posix.cpp or foo_win32.cpp.
if(WIN32)
  set(SONDALINE_PLATFORM win32)
  # Windows 10 APIs, wide-character Win32 calls, and a C runtime whose printf family
  # knows %zu and %lld.
  add_compile_definitions(WIN32_LEAN_AND_MEAN NOMINMAX UNICODE _UNICODE _WIN32_WINNT=0x0A00
                          __USE_MINGW_ANSI_STDIO=1 SODIUM_STATIC)
else()
  set(SONDALINE_PLATFORM posix)
endif()
