// Texts for Win32 error codes. Included only by Windows files.
#pragma once

#ifndef _WIN32
#error "Windows only"
#endif

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace nimbrel::win {

// The system's text for `code` (from GetLastError, WSAGetLastError, an
// HRESULT...), trimmed of the trailing line break; empty when the system has
// none. With a `module`, that module's message table is searched too (WinHTTP
// keeps its texts in winhttp.dll).
std::string SystemText(unsigned long code, HMODULE module = nullptr);

// SystemText, or "Windows error <code>" when the system has no text.
std::string SystemMessage(unsigned long code);

// "<what>: <SystemMessage(code)>".
Error SystemError(std::string_view what, unsigned long code);

}  // namespace nimbrel::win
