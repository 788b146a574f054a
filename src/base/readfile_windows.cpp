#include <windows.h>

#include <algorithm>

#include "base/dll_windows.h"
#include "base/readfile.h"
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
  if (opt.size) *opt.size = size;
  if (opt.offset >= size) return std::string();
  std::uint64_t left = size - opt.offset;
  if (left > opt.limit) {
    if (opt.over == OverLimit::Refuse)
      return Fail(Errc::Invalid, Cat("read ", path, ": larger than the limit of ", opt.limit, " bytes"));
    left = opt.limit;
  }
  std::string out(static_cast<std::size_t>(left), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    OVERLAPPED at{};
    std::uint64_t pos = opt.offset + got;
    at.Offset = static_cast<DWORD>(pos);
    at.OffsetHigh = static_cast<DWORD>(pos >> 32);
    DWORD n = 0;
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(out.size() - got, 1 << 20));
    if (!::ReadFile(h.get(), out.data() + got, chunk, &n, &at)) {
      DWORD err = GetLastError();
      if (err == ERROR_HANDLE_EOF) break;
      return Fail(Errc::IO, Cat("read ", path, ": system error ", err));
    }
    if (n == 0) break;
    got += n;
  }
  out.resize(got);
  return out;
}

}  // namespace velmo
