// Binding Windows functions by name on first use. Every function outside the
// core runtime (kernel32, ws2_32, advapi32) is looked up in its DLL when first
// needed, so a missing DLL or export is an error value rather than a program
// that will not start. System DLLs load from System32 only, never from the
// current or the program's folder.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo::win {

// The module of a DLL in System32, loaded once and kept for the process's
// life; nullptr when it cannot be loaded.
void* SystemLibrary(const wchar_t* dll);

// The module of a DLL from a full path, loaded once per path and kept, its
// own imports from System32 only; nullptr when it cannot be loaded. The
// program loads its companions through LoadCompanion
// (base/companion_windows.h), which checks them first.
void* LibraryAt(const std::wstring& path);

// Restricts the DLL search of the whole process to System32
// (SetDefaultDllDirectories), and takes the current folder out of the old
// search: called first at start, so that nothing the program or a system
// component loads by name comes from the program's folder or the current
// one. False when the system cannot restrict it.
bool RestrictDllSearch();

// The address of an export of module, or nullptr.
void* Export(void* module, const char* name);

// An export of module by name, cast to F; nullptr when module or the export
// is missing.
template <class F>
F ExportAs(void* module, const char* name) {
  return reinterpret_cast<F>(Export(module, name));
}

// A function of a System32 DLL by name, cast to F; nullptr when the DLL or the
// export is missing.
template <class F>
F Bind(const wchar_t* dll, const char* name) {
  return ExportAs<F>(SystemLibrary(dll), name);
}

// A function of a System32 DLL looked up once, at its first use: the
// declaration of the system header gives its type, not its address.
// VELMO_SYS("user32.dll", GetDpiForWindow)(hwnd).
#define VELMO_SYS(dll, f)                                           \
  ([] {                                                             \
    static auto velmoSysFn = win::Bind<decltype(&::f)>(L##dll, #f); \
    return velmoSysFn;                                              \
  }())

// The full path of the running program; empty when it cannot be read.
std::wstring ProgramPath();
// The folder of the running program, with a trailing backslash.
std::wstring ProgramFolder();

// UTF-8 text of a UTF-16 string (len < 0: up to its terminator).
std::string UTF8(const wchar_t* w, int len = -1);
std::string UTF8(std::wstring_view w);
std::wstring Wide(std::string_view utf8);

// The system's message for the Win32 error code err, then the code:
// "<system text> (err)", or "error <err>" when the system has no text for it.
// module: a DLL whose own message table is searched before the system's
// (winhttp.dll's errors), or nullptr.
std::string SystemText(unsigned long err, void* module = nullptr);

// An Error of kind code whose text is what, then the system's message for the
// Win32 error code err ("what: <system text> (err)").
Error SystemError(Errc code, std::string what, unsigned long err);
// Errc for a Win32 error code: NotFound, Exists, Permission, Invalid, ... IO.
Errc ErrcOf(unsigned long err);

// Which Win32 errors of a file operation a caller tells apart from IO. A
// missing file or folder is always NotFound.
struct FileErrors {
  bool denied = true;    // refused access: Permission
  bool sharing = false;  // a file another holds open: Permission
  bool exists = false;   // a name already taken: Exists
};
// Errc for a Win32 error code of a file operation: NotFound, then what tell
// asks for, everything else IO.
Errc FileErrcOf(unsigned long err, FileErrors tell = {});

// Errc for a Win32 error code of the desktop's file, registry, window and shell
// calls. Beside ErrcOf's codes it tells apart a file another holds open or one
// that cannot be reached (Permission), a bad name or path and a registry value
// of another type (Invalid) and a cancelled operation (Cancelled); a missing
// element, an existing object and invalid data stay IO.
Errc DesktopErrcOf(unsigned long err);
// SystemError of kind DesktopErrcOf(err).
Error SystemError(std::string what, unsigned long err);

}  // namespace velmo::win
