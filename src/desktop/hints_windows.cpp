// Settings files of the game hints on Windows: every folder below the
// Documents folder and the file itself are opened without following a
// reparse point (symbolic link, junction, mount point) and refused when
// they are one; the folders stay open without delete sharing until the
// file is open, so none can be renamed or replaced in between. Reading and
// rewriting go through the file's one handle.
#include <windows.h>

#include <vector>

#include "base/dll_windows.h"
#include "base/strings.h"
#include "desktop/hints.h"

namespace velmo::desktop {

namespace {

Error OpenError(const std::string& path, DWORD err) { return win::SystemError(Cat("open ", path), err); }

class HandleFile final : public HintFile {
 public:
  HandleFile(HANDLE h, std::string path) : h_(h), path_(std::move(path)) {}
  ~HandleFile() override { CloseHandle(h_); }

  Result<std::string> Read() override {
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h_, zero, nullptr, FILE_BEGIN)) return Fail(win::SystemError(Cat("read ", path_), GetLastError()));
    std::string out;
    char buf[16384];
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(h_, buf, sizeof buf, &n, nullptr)) return Fail(win::SystemError(Cat("read ", path_), GetLastError()));
      if (n == 0) return out;
      out.append(buf, n);
    }
  }

  Result<void> Rewrite(std::string_view data) override {
    LARGE_INTEGER zero{};
    if (!SetFilePointerEx(h_, zero, nullptr, FILE_BEGIN) || !SetEndOfFile(h_))
      return Fail(win::SystemError(Cat("truncate ", path_), GetLastError()));
    while (!data.empty()) {
      DWORD n = 0;
      if (!WriteFile(h_, data.data(), static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20)), &n, nullptr) || n == 0)
        return Fail(win::SystemError(Cat("write ", path_), GetLastError()));
      data.remove_prefix(n);
    }
    return Ok();
  }

  // Windows keeps no permission bits: a read-only file reads as 0444.
  Result<unsigned> Mode() override {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h_, &info)) return Fail(win::SystemError(Cat("stat ", path_), GetLastError()));
    return (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0444u : 0666u;
  }

 private:
  HANDLE h_;
  std::string path_;
};

// Opens path as it is (a reparse point itself, never its target); dir asks
// for a folder held open without delete sharing, else the file for reading
// and writing. Refuses reparse points and the wrong kind.
Result<HANDLE> OpenPlain(const std::string& path, bool dir) {
  DWORD access = dir ? FILE_READ_ATTRIBUTES : GENERIC_READ | GENERIC_WRITE;
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
  DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | (dir ? FILE_FLAG_BACKUP_SEMANTICS : 0);
  HANDLE h = CreateFileW(win::Wide(path).c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(OpenError(path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    DWORD err = GetLastError();
    CloseHandle(h);
    return Fail(OpenError(path, err));
  }
  const char* why = nullptr;
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) why = " is a symbolic link or another reparse point";
  else if (dir && !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) why = " is not a folder";
  else if (!dir && (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) why = " is not a regular file";
  else if (!dir && GetFileType(h) != FILE_TYPE_DISK) why = " is not a regular file";
  if (why) {
    CloseHandle(h);
    return Fail(Errc::Permission, Cat(path, why));
  }
  return h;
}

}  // namespace

Result<std::unique_ptr<HintFile>> openFile(const std::string& path) {
  HANDLE h = CreateFileW(win::Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(OpenError(path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    return Fail(Errc::Permission, Cat(path, " is not a regular file"));
  }
  return std::unique_ptr<HintFile>(std::make_unique<HandleFile>(h, path));
}

Result<std::unique_ptr<HintFile>> openHintFile(const std::string& docs, const std::vector<std::string>& rel) {
  if (rel.empty()) return Fail(Errc::Invalid, "no file named");
  for (const auto& c : rel)
    if (c.empty() || c == "." || c == ".." || c.find_first_of("\\/:") != std::string::npos)
      return Fail(Errc::Invalid, Cat("not a name in a folder: ", Quote(c)));
  std::vector<HANDLE> held;
  auto release = [&] {
    for (HANDLE h : held) CloseHandle(h);
  };
  std::string path = docs;
  while (!path.empty() && (path.back() == '\\' || path.back() == '/')) path.pop_back();
  // The Documents folder itself may be redirected (a reparse point of the
  // user's or the system's own): it is held open, not judged.
  HANDLE top = CreateFileW(win::Wide(path).c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (top == INVALID_HANDLE_VALUE) return Fail(OpenError(path, GetLastError()));
  held.push_back(top);
  for (std::size_t i = 0; i + 1 < rel.size(); ++i) {
    path = Cat(path, "\\", rel[i]);
    auto h = OpenPlain(path, true);
    if (!h) {
      release();
      return Fail(h.error());
    }
    held.push_back(*h);
  }
  path = Cat(path, "\\", rel.back());
  auto f = OpenPlain(path, false);
  release();
  if (!f) return Fail(f.error());
  return std::unique_ptr<HintFile>(std::make_unique<HandleFile>(*f, path));
}

}  // namespace velmo::desktop
