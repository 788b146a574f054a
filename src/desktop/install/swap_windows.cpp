// The swap's file operations on Windows. A running executable cannot be
// written or removed, nor renamed over, through any of its names while its
// image is mapped; it can be renamed, which is how a staged program takes
// the path of the one it replaces.
#include <windows.h>

#include <thread>

#include "base/dll_windows.h"
#include "base/strings.h"
#include "desktop/install/swap.h"
#include "device/owner_windows.h"

namespace velmo::desktop {

namespace {

using win::Wide;

// A file another holds open (a running program) counts as refused access.
Error SysErr(std::string_view what, const std::string& path, DWORD err) {
  return win::SystemError(win::FileErrcOf(err, {.sharing = true}), Cat(what, " ", path), err);
}

class WindowsSwapFiles : public SwapFiles {
 public:
  // The mode's bits have no meaning here: the file gets the rights of its
  // folder (the program's own), never those of a file found at the name.
  Result<void> Write(const std::string& path, std::string_view bytes, unsigned) override {
    std::wstring w = Wide(path);
    // A file left at this name is removed first, so that the file is always
    // our own new one; CREATE_NEW refuses anything that is there meanwhile,
    // and a reparse point at the name is removed, never written through.
    if (!DeleteFileW(w.c_str())) {
      DWORD err = GetLastError();
      if (err != ERROR_FILE_NOT_FOUND) return std::unexpected(SysErr("remove", path, err));
    }
    HANDLE h = CreateFileW(w.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::unexpected(SysErr("create", path, GetLastError()));
    auto fail = [&](const char* what) {
      DWORD err = GetLastError();
      FILE_DISPOSITION_INFO del{};
      del.DeleteFile = TRUE;
      SetFileInformationByHandle(h, FileDispositionInfo, &del, sizeof del);
      CloseHandle(h);
      return std::unexpected(SysErr(what, path, err));
    };
    while (!bytes.empty()) {
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1 << 20));
      DWORD n = 0;
      if (!WriteFile(h, bytes.data(), chunk, &n, nullptr) || n == 0) return fail("write");
      bytes.remove_prefix(n);
    }
    if (!FlushFileBuffers(h)) return fail("sync");
    CloseHandle(h);
    return {};
  }
  Result<void> Rename(const std::string& from, const std::string& to) override {
    if (!MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
      return std::unexpected(SysErr("rename", from, GetLastError()));
    return {};
  }
  Result<void> Remove(const std::string& path) override {
    if (!DeleteFileW(Wide(path).c_str())) {
      DWORD err = GetLastError();
      if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return std::unexpected(SysErr("remove", path, err));
    }
    return {};
  }
  void Sleep(Duration d) override { std::this_thread::sleep_for(d); }
  std::int64_t UnixNanos() override {
    FILETIME ft{};
    GetSystemTimePreciseAsFileTime(&ft);
    // 100 ns steps since 1601-01-01.
    std::int64_t t = (static_cast<std::int64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return (t - 116444736000000000LL) * 100;
  }
};

}  // namespace

std::shared_ptr<SwapFiles> NewWindowsSwapFiles() { return std::make_shared<WindowsSwapFiles>(); }

}  // namespace velmo::desktop
