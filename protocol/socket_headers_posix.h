#pragma once

// The socket address types (sockaddr_in, sockaddr_in6, inet_ntop) of this platform.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
