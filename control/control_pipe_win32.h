#pragma once

#include <windows.h>

#include <string>

// What both ends of the console pipe need on Windows.
namespace sondaline {

// The system's text for a Win32 error code, with the number after it.
[[nodiscard]] std::string pipeErrorText(DWORD code);

// True when the process `pid` runs as the same user as this one. False when it runs as
// another user or its user cannot be read.
[[nodiscard]] bool runsAsCurrentUser(DWORD pid);

}  // namespace sondaline
