#include <windows.h>

#include <algorithm>

#include "base/dll_windows.h"
#include "base/readfile.h"
#include "base/readfile_core.h"
#include "base/strings.h"

namespace velmo {

namespace {

Error openError(std::string_view path, DWORD err) {
  Errc code = Errc::IO;
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_INVALID_NAME) code = Errc::NotFound;
  else if (err == ERROR_ACCESS_DENIED) code = Errc::Permission;
  return Error(code, Cat("open ", path, ": system error ", err));
}

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

}  // namespace

Result<std::string> ReadRegularFile(std::string_view path, const ReadOptions& opt) {
  DWORD flags = FILE_ATTRIBUTE_NORMAL;
  if (opt.noFollow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  Handle h(CreateFileW(win::Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, flags, nullptr));
  if (h.get() == INVALID_HANDLE_VALUE) return Fail(openError(path, GetLastError()));
  // A pipe or a device in the file's place would block or never end.
  if (GetFileType(h.get()) != FILE_TYPE_DISK) return Fail(Errc::Invalid, Cat("read ", path, ": not a regular file"));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info))
    return Fail(Errc::IO, Cat("stat ", path, ": system error ", GetLastError()));
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
    return Fail(Errc::Invalid, Cat("read ", path, ": not a regular file"));
  std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (opt.identity)
    *opt.identity = {info.dwVolumeSerialNumber,
                     (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
  return ReadOpenFile(path, size, opt, [&](char* buf, std::size_t n, std::uint64_t pos) -> Result<std::size_t> {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(pos);
    at.OffsetHigh = static_cast<DWORD>(pos >> 32);
    DWORD got = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(n, 1 << 20));
    if (!::ReadFile(h.get(), buf, chunk, &got, &at)) {
      DWORD err = GetLastError();
      if (err == ERROR_HANDLE_EOF) return std::size_t{0};
      return Fail(Errc::IO, Cat("read ", path, ": system error ", err));
    }
    return std::size_t{got};
  });
}

}  // namespace velmo
