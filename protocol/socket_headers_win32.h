#pragma once

// The socket address types (sockaddr_in, sockaddr_in6, inet_ntop) of this platform.
// Winsock first: windows.h would otherwise pull in the old socket header.
#include <winsock2.h>

#include <ws2tcpip.h>
