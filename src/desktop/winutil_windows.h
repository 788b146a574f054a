// Small helpers of the desktop package's Windows adapters: UTF-16 text, the
// binding of functions by name from System32 on first use, and errors with
// the system's own message. Included by *_windows.cpp files only.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::desktop::win {

std::wstring Wide(std::string_view utf8);
// UTF-8 text of a UTF-16 string (len < 0: up to its terminator).
std::string UTF8(const wchar_t* w, int len = -1);
inline std::string UTF8(const std::wstring& w) { return UTF8(w.c_str(), static_cast<int>(w.size())); }

// The module of a DLL in System32, loaded once and kept for the process's
// life; nullptr when it cannot be loaded. Never from the current or the
// program's folder.
void* SystemLibrary(const wchar_t* dll);
void* Export(void* module, const char* name);

// A function of a System32 DLL by name, cast to F; nullptr when the DLL or
// the export is missing.
template <class F>
F Bind(const wchar_t* dll, const char* name) {
  return reinterpret_cast<F>(Export(SystemLibrary(dll), name));
}

// Errc for a Win32 error code.
Errc ErrcOf(unsigned long err);
// "what: <system text> (err)" of kind ErrcOf(err).
Error SystemError(std::string what, unsigned long err);

}  // namespace velmo::desktop::win
