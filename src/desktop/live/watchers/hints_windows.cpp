// Settings files of the game hints on Windows: every folder below the
// Documents folder and the file itself are opened without following a
// reparse point (symbolic link, junction, mount point) and refused when
// they are one; the folders stay open without delete sharing as long as the
// file is, so none can be renamed or replaced meanwhile. Reading goes
// through the file's handle, rewriting through a new file renamed over it,
// or, when a game holds the file open without letting it be replaced, by
// writing the file in place once the new text is complete beside it.
#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <vector>

#include "base/dll_windows.h"
#include "base/strings.h"
#include "desktop/live/watchers/hints.h"

namespace velmo::desktop {

namespace {

Error OpenError(const std::string& path, DWORD err) { return win::SystemError(Cat("open ", path), err); }

Result<HANDLE> OpenPlain(const std::string& path, bool dir);

// Lets this process name another user as a file's owner (an elevated
// administrator holds the privilege, switched off); false when it cannot.
bool allowOwners() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return false;
  TOKEN_PRIVILEGES tp{};
  tp.PrivilegeCount = 1;
  tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
  bool ok = LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &tp.Privileges[0].Luid) &&
            AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr) && GetLastError() == ERROR_SUCCESS;
  CloseHandle(token);
  return ok;
}

// The owner of an open file or folder, as a SID held in its descriptor.
struct OwnerOf {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PSID owner = nullptr, group = nullptr;
  PACL dacl = nullptr;
  ~OwnerOf() {
    if (sd) LocalFree(sd);
  }
  DWORD Read(HANDLE h, bool all) {
    SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION;
    if (all) what |= GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    return GetSecurityInfo(h, SE_FILE_OBJECT, what, &owner, all ? &group : nullptr, all ? &dacl : nullptr, nullptr, &sd);
  }
};

// The open settings file and the folders down to it, held open without
// delete sharing so that none can be renamed or replaced while it is open.
// A rewrite goes to a new file beside it, which takes the old one's owner,
// group and access list and is then renamed over it through its handle, so
// a failure at any step leaves the old file whole. When the rename is
// refused because the file is open elsewhere without delete sharing (a
// running game's), the same file is written in place instead, only once
// the new text is whole and flushed beside it; a write that fails midway
// puts the old text back.
class HandleFile final : public HintFile {
 public:
  HandleFile(HANDLE h, std::string path, std::vector<HANDLE> dirs) : h_(h), path_(std::move(path)), dirs_(std::move(dirs)) {}
  ~HandleFile() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    for (HANDLE d : dirs_) CloseHandle(d);
  }

  Result<std::string> Read() override {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(h_, &size)) return Fail(win::SystemError(Cat("stat ", path_), GetLastError()));
    if (static_cast<std::uint64_t>(size.QuadPart) > kMaxHintFile)
      return Fail(Errc::Invalid, Cat(path_, " is larger than ", kMaxHintFile, " bytes"));
    std::string out(static_cast<std::size_t>(size.QuadPart), '\0');
    std::size_t got = 0;
    while (got < out.size()) {
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(got);
      DWORD n = 0;
      if (!ReadFile(h_, out.data() + got, static_cast<DWORD>(out.size() - got), &n, &at)) {
        DWORD err = GetLastError();
        if (err == ERROR_HANDLE_EOF) break;
        return Fail(win::SystemError(Cat("read ", path_), err));
      }
      if (n == 0) break;
      got += n;
    }
    out.resize(got);
    return out;
  }

  Result<void> Rewrite(std::string_view data) override {
    OwnerOf old;
    if (DWORD e = old.Read(h_, true); e != ERROR_SUCCESS) return Fail(win::SystemError(Cat("security of ", path_), e));
    const std::string tmp = path_ + ".velmo-new";
    const std::wstring wtmp = win::Wide(tmp);
    HANDLE t = INVALID_HANDLE_VALUE;
    for (int i = 0; i < 2 && t == INVALID_HANDLE_VALUE; ++i) {
      t = CreateFileW(wtmp.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE | WRITE_DAC | WRITE_OWNER | READ_CONTROL,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
      DWORD err = GetLastError();
      // One left over from an interrupted rewrite (or a link under that
      // name) is removed, never followed.
      if (t == INVALID_HANDLE_VALUE && err == ERROR_FILE_EXISTS && i == 0) (void)DeleteFileW(wtmp.c_str());
      else if (t == INVALID_HANDLE_VALUE) return Fail(win::SystemError(Cat("create ", tmp), err));
    }
    auto discard = [&] {
      FILE_DISPOSITION_INFO gone{TRUE};
      SetFileInformationByHandle(t, FileDispositionInfo, &gone, sizeof gone);
      CloseHandle(t);
    };
    auto drop = [&](std::string what, DWORD err) -> Result<void> {
      discard();
      return Fail(win::SystemError(std::move(what), err));
    };
    for (std::string_view rest = data; !rest.empty();) {
      DWORD n = 0;
      if (!WriteFile(t, rest.data(), static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1 << 20)), &n, nullptr) || n == 0)
        return drop(Cat("write ", tmp), GetLastError());
      rest.remove_prefix(n);
    }
    if (!FlushFileBuffers(t)) return drop(Cat("flush ", tmp), GetLastError());
    const SECURITY_INFORMATION what = OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    DWORD e = SetSecurityInfo(t, SE_FILE_OBJECT, what, old.owner, old.group, old.dacl, nullptr);
    if (e == ERROR_INVALID_OWNER && allowOwners()) e = SetSecurityInfo(t, SE_FILE_OBJECT, what, old.owner, old.group, old.dacl, nullptr);
    if (e != ERROR_SUCCESS) return drop(Cat("security of ", tmp), e);
    // The folders down to the file are held, so its name still means the
    // place that was checked.
    std::wstring target = win::Wide(path_);
    std::vector<std::uint8_t> buf(sizeof(FILE_RENAME_INFO) + target.size() * sizeof(wchar_t));
    auto* ri = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
    ri->ReplaceIfExists = TRUE;
    ri->RootDirectory = nullptr;
    ri->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::memcpy(ri->FileName, target.data(), ri->FileNameLength);
    // Windows replaces no file that is open, our own handle included; when
    // the rename fails the old file is opened again.
    BY_HANDLE_FILE_INFORMATION was{};
    const bool known = GetFileInformationByHandle(h_, &was);
    auto before = Read();
    CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
    if (!SetFileInformationByHandle(t, FileRenameInfo, ri, static_cast<DWORD>(buf.size()))) {
      DWORD err = GetLastError();
      if (auto back = OpenPlain(path_, false)) h_ = *back;
      BY_HANDLE_FILE_INFORMATION now{};
      const bool same = known && h_ != INVALID_HANDLE_VALUE && GetFileInformationByHandle(h_, &now) &&
                        now.dwVolumeSerialNumber == was.dwVolumeSerialNumber && now.nFileIndexHigh == was.nFileIndexHigh &&
                        now.nFileIndexLow == was.nFileIndexLow;
      if (same && before && (err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION)) {
        auto r = WriteInPlace(data, *before);
        discard();
        return r;
      }
      return drop(Cat("rename ", tmp), err);
    }
    h_ = t;
    return Ok();
  }

  // Writes data over the file through its handle and cuts it there; on a
  // failure the old text is written back the same way.
  Result<void> WriteInPlace(std::string_view data, std::string_view old) {
    auto put = [&](std::string_view text) -> DWORD {
      for (std::size_t at = 0; at < text.size();) {
        OVERLAPPED o{};
        o.Offset = static_cast<DWORD>(at);
        DWORD n = 0;
        if (!WriteFile(h_, text.data() + at, static_cast<DWORD>(std::min<std::size_t>(text.size() - at, 1 << 20)), &n, &o) ||
            n == 0)
          return GetLastError();
        at += n;
      }
      FILE_END_OF_FILE_INFO end{};
      end.EndOfFile.QuadPart = static_cast<LONGLONG>(text.size());
      if (!SetFileInformationByHandle(h_, FileEndOfFileInfo, &end, sizeof end) || !FlushFileBuffers(h_))
        return GetLastError();
      return ERROR_SUCCESS;
    };
    if (DWORD e = put(data); e != ERROR_SUCCESS) {
      (void)put(old);
      return Fail(win::SystemError(Cat("write ", path_, " in place"), e));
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
  std::vector<HANDLE> dirs_;
};

// The opened file h (taken over, with the folders dirs): only a file with one
// name whose owner is the owner of the folder top. Refused with Permission.
Result<std::unique_ptr<HintFile>> checked(HANDLE h, const std::string& path, std::vector<HANDLE> dirs, HANDLE top) {
  auto refuse = [&](Error e) -> Result<std::unique_ptr<HintFile>> {
    CloseHandle(h);
    for (HANDLE d : dirs) CloseHandle(d);
    return Fail(std::move(e));
  };
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return refuse(OpenError(path, GetLastError()));
  if (info.nNumberOfLinks != 1) return refuse(Error(Errc::Permission, Cat(path, " has more than one name (a hard link)")));
  OwnerOf file, folder;
  DWORD e = file.Read(h, false);
  if (e == ERROR_SUCCESS) e = folder.Read(top, false);
  if (e != ERROR_SUCCESS) return refuse(win::SystemError(Errc::Permission, Cat("owner of ", path), e));
  if (!file.owner || !folder.owner || !EqualSid(file.owner, folder.owner))
    return refuse(Error(Errc::Permission, Cat(path, " belongs to another user")));
  return std::unique_ptr<HintFile>(std::make_unique<HandleFile>(h, path, std::move(dirs)));
}

// Opens path as it is (a reparse point itself, never its target); dir asks
// for a folder held open without delete sharing, else the file for reading
// and writing. Refuses reparse points and the wrong kind.
Result<HANDLE> OpenPlain(const std::string& path, bool dir) {
  DWORD access = (dir ? FILE_READ_ATTRIBUTES : GENERIC_READ | GENERIC_WRITE) | READ_CONTROL;
  // The file itself may be replaced by its new version.
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (dir ? 0 : FILE_SHARE_DELETE);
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
  std::string folder = path;
  auto cut = folder.find_last_of("\\/");
  folder = cut == std::string::npos ? "." : folder.substr(0, cut);
  HANDLE dir = CreateFileW(win::Wide(folder).c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (dir == INVALID_HANDLE_VALUE) return Fail(OpenError(folder, GetLastError()));
  HANDLE h = CreateFileW(win::Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    CloseHandle(dir);
    return Fail(OpenError(path, err));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    CloseHandle(dir);
    return Fail(Errc::Permission, Cat(path, " is not a regular file"));
  }
  return checked(h, path, {dir}, dir);
}

// The Documents folder is the user's known folder here, whatever lies above
// it; home is not walked.
Result<std::unique_ptr<HintFile>> openHintFile(const std::string& /*home*/, const std::string& docs,
                                               const std::vector<std::string>& rel) {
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
  HANDLE top = CreateFileW(win::Wide(path).c_str(), FILE_READ_ATTRIBUTES | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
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
  if (!f) {
    release();
    return Fail(f.error());
  }
  // The user whose game it is owns the Documents folder.
  return checked(*f, path, std::move(held), top);
}

}  // namespace velmo::desktop
