/*
 * Starts Winsock once per process; call_once stores the first WSAStartup code, which every later
 * call reports.
 */
#include "base/win/winsock_init.h"

#include <mutex>
#include <string>

namespace nimbrel::win {

Status EnsureWinsock() {
  static std::once_flag once;
  static int rc = 0;
  std::call_once(once, [] {
    WSADATA data;
    rc = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (rc != 0) return Error::New("WSAStartup failed with code " + std::to_string(rc));
  return Ok;
}

}  // namespace nimbrel::win
