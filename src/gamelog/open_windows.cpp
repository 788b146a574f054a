// The log is opened with read, write and delete sharing, which lets the game
// append to it, truncate it and rename another file over it while we read;
// the C runtime's own open would hold it without delete sharing.
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <ext/stdio_filebuf.h>

#include "base/dll_windows.h"
#include "base/strings.h"
#include "gamelog/open.h"

namespace velmo::gamelog {
namespace {

// An input stream over a descriptor it owns.
class FdStream : public std::istream {
 public:
  explicit FdStream(int fd) : std::istream(nullptr), buf_(fd, std::ios::in | std::ios::binary, 1 << 16) {
    rdbuf(&buf_);
  }

 private:
  __gnu_cxx::stdio_filebuf<char> buf_;
};

}  // namespace

Result<std::unique_ptr<std::istream>> OpenLog(const std::string& path) {
  HANDLE h = CreateFileW(win::Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    // Only a missing log is told apart: it means the game has written none.
    return Fail(win::SystemError(win::FileErrcOf(err, {.denied = false}), Cat("open ", path), err));
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY);
  if (fd < 0) {
    CloseHandle(h);
    return Fail(Errc::IO, Cat("open ", path, ": no descriptor"));
  }
  return std::unique_ptr<std::istream>(std::make_unique<FdStream>(fd));
}

}  // namespace velmo::gamelog
