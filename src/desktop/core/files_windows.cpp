// The log's, the run mark's and the crash record's file operations on
// Windows. Files are opened with every kind of sharing, so that the log can
// be read, renamed or removed while it is being written.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include "base/dll_windows.h"
#include "base/strings.h"
#include "desktop/core/files.h"
#include "desktop/core/files_windows.h"
#include "device/owner_windows.h"

namespace velmo::desktop {
namespace {

// FILE_SHARE_DELETE is what lets RenameFile move the log while AppendFile still holds it open;
// without it the move would fail with a sharing violation.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

using win::Wide;

Error SysError(std::string what, DWORD err) { return win::SystemError(win::FileErrcOf(err), std::move(what), err); }

// The result points at sd without owning it, so the descriptor must outlive the call that uses it.
// When sd is null, callers pass no attributes at all and Windows applies its defaults.
SECURITY_ATTRIBUTES Attributes(void* sd) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = sd;
  return sa;
}

// Tells the paths where MakeDirs stops climbing. "C:" and "C:\" are roots, while "C:\a" with its 4
// characters is not. In "\\server\share" the first separator after the leading two is also the
// last, so it is a root; "\\server\share\x" has one more and is not.
bool IsRoot(const std::string& dir) {
  if (dir.size() >= 2 && dir.size() <= 3 && dir[1] == ':') return true;
  if (dir.starts_with("\\\\") || dir.starts_with("//")) return dir.find_first_of("/\\", 2) == dir.find_last_of("/\\");
  return false;
}

}  // namespace

Result<HANDLE> OpenAppendOnly(const std::string& path, std::uint64_t* size) {
  SECURITY_ATTRIBUTES sa = Attributes(device::OwnerOnlyFile());
  // Append access alone: every write goes to the file's end.
  HANDLE h = CreateFileW(Wide(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll,
                         sa.lpSecurityDescriptor ? &sa : nullptr, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(SysError(Cat("open ", path), GetLastError()));
  // A pipe or a device in the file's place is not written to.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return Fail(Errc::Invalid, Cat("open ", path, ": not a regular file"));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    // The error code is read before CloseHandle, which may change it.
    DWORD err = GetLastError();
    CloseHandle(h);
    return Fail(SysError(Cat("stat ", path), err));
  }
  // These attributes describe the handle that will be written to, so a swap of the path after the
  // open does not alter the answer.
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      info.nNumberOfLinks > 1) {
    CloseHandle(h);
    return Fail(Errc::Invalid, Cat("open ", path, ": a link or a file with other names"));
  }
  // The size comes in two 32-bit halves: high 1 and low 5 give 4294967301.
  if (size) *size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  return h;
}

Result<std::unique_ptr<AppendFile>> AppendFile::Open(const std::string& path) {
  std::uint64_t initial = 0;
  auto h = OpenAppendOnly(path, &initial);
  if (!h) return Fail(h.error());
  // On success the descriptor takes over the handle, and _close in the destructor closes both. On
  // failure the handle is still ours to close.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(*h), _O_APPEND | _O_BINARY);
  if (fd < 0) {
    CloseHandle(*h);
    return Fail(Errc::IO, Cat("open ", path, ": no descriptor"));
  }
  return std::unique_ptr<AppendFile>(new AppendFile(fd, initial));
}

AppendFile::~AppendFile() {
  if (fd_ >= 0) _close(fd_);
}

Result<void> AppendFile::Write(std::string_view data) {
  // Writing goes to the handle under the descriptor, so a failure gives a Win32 code that SysError
  // can map.
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
  while (!data.empty()) {
    // WriteFile takes a 32-bit length, so data goes in pieces of at most 1 MiB: 2.5 MiB takes
    // three rounds when each is written whole.
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
    DWORD n = 0;
    if (!WriteFile(h, data.data(), chunk, &n, nullptr)) return Fail(SysError("write", GetLastError()));
    data.remove_prefix(n);
  }
  return Ok();
}

Result<void> MakeDirs(const std::string& dir) {
  if (dir.empty() || IsRoot(dir)) return Ok();
  std::wstring w = Wide(dir);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return Fail(Errc::IO, Cat("mkdir ", dir, ": not a folder"));
    return Ok();
  }
  // Parents come first: for "a/b/c" this call makes "a/b", which in turn makes "a". The recursion
  // ends at an existing folder, a root or a path with no parent part.
  auto slash = dir.find_last_of("/\\");
  if (slash != std::string::npos && slash > 0)
    if (auto r = MakeDirs(dir.substr(0, slash)); !r) return r;
  SECURITY_ATTRIBUTES sa = Attributes(device::OwnerOnlyFolder());
  // Another process may make the folder after the check above, and a trailing slash makes the
  // recursion create it first; both end in ERROR_ALREADY_EXISTS, which counts as done.
  if (!CreateDirectoryW(w.c_str(), sa.lpSecurityDescriptor ? &sa : nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
    return Fail(SysError(Cat("mkdir ", dir), GetLastError()));
  return Ok();
}

Result<void> RenameFile(const std::string& from, const std::string& to) {
  // Without MOVEFILE_COPY_ALLOWED a move to another volume fails instead of turning into a copy.
  if (!MoveFileExW(Wide(from).c_str(), Wide(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return Fail(SysError(Cat("rename ", from), GetLastError()));
  return Ok();
}

Result<void> RemoveFile(const std::string& path) {
  if (!DeleteFileW(Wide(path).c_str())) {
    DWORD err = GetLastError();
    // The second code covers a missing parent folder, where the file is missing as well.
    if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return Fail(SysError(Cat("remove ", path), err));
  }
  return Ok();
}

Result<std::uint64_t> FileSize(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data))
    return Fail(SysError(Cat("stat ", path), GetLastError()));
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

}  // namespace velmo::desktop
