// Winsock start-up and socket ownership. Included only by Windows files.
#pragma once

#ifndef _WIN32
#error "Windows only"
#endif

#include <winsock2.h>

#include "base/result.h"
#include "base/unique_handle.h"

namespace nimbrel::win {

// Starts Winsock 2.2 the first time it is called, from any thread; later
// calls report the first outcome. Winsock stays started until the process
// ends.
Status EnsureWinsock();

// A SOCKET, closed with closesocket.
struct SocketTraits {
  static SOCKET Invalid() noexcept { return INVALID_SOCKET; }
  static int Close(SOCKET s) noexcept { return ::closesocket(s) == 0 ? 0 : ::WSAGetLastError(); }
};
using UniqueSocket = UniqueHandle<SocketTraits>;

}  // namespace nimbrel::win
