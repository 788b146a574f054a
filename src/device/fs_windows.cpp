// The identity's file operations on Windows. The writer's ".tmp" file is
// opened without sharing, which makes it the lock between writers, and it is
// renamed through its own handle, so no other writer can take it between the
// flush and the rename.
#include <windows.h>
#include <sddl.h>

#include <chrono>
#include <thread>

#include "base/access_windows.h"
#include "base/dll_windows.h"
#include "base/strings.h"
#include "device/fs.h"
#include "device/owner_windows.h"

namespace velmo::device {
namespace {

// The identity file is small; anything much larger is not ours.
constexpr std::size_t kMaxFile = 1 << 20;

using win::SystemText;
using win::Wide;

Error SysError(std::string what, DWORD err) {
  return win::SystemError(win::FileErrcOf(err, {.exists = true}), std::move(what), err);
}

std::string Parent(const std::string& path) {
  auto slash = path.find_last_of("/\\");
  if (slash == std::string::npos) return ".";
  return path.substr(0, slash);
}

// "C:", "C:\" and "\\server\share" are there or not; they are never made.
bool IsRoot(const std::string& dir) {
  if (dir.empty()) return true;
  if (dir.size() <= 3 && dir.size() >= 2 && dir[1] == ':') return true;
  if (dir.starts_with("\\\\") || dir.starts_with("//")) return dir.find_first_of("/\\", 2) == dir.find_last_of("/\\");
  return false;
}

std::string UserSID() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::string out;
  DWORD len = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &len);
  std::string buf(len, '\0');
  if (len && GetTokenInformation(token, TokenUser, buf.data(), len, &len)) {
    wchar_t* sid = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
      for (const wchar_t* p = sid; *p; ++p) out += static_cast<char>(*p);  // a SID is ASCII
      LocalFree(sid);
    }
  }
  CloseHandle(token);
  return out;
}

void* Descriptor(const char* inherit) {
  std::string sid = UserSID();
  if (sid.empty()) return nullptr;
  // Protected (P): nothing comes from the parent; full access (FA) for the
  // user and the system (SY).
  std::wstring sddl = Wide(Cat("D:P(A;", inherit, ";FA;;;", sid, ")(A;", inherit, ";FA;;;SY)"));
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
    return nullptr;
  return sd;  // kept for the process's life
}

SECURITY_ATTRIBUTES Attributes(void* sd) {
  SECURITY_ATTRIBUTES sa{};
  sa.nLength = sizeof sa;
  sa.lpSecurityDescriptor = sd;
  sa.bInheritHandle = FALSE;
  return sa;
}

Result<void> MakeDirs(const std::string& dir) {
  if (IsRoot(dir)) return Ok();
  std::wstring w = Wide(dir);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return Fail(Errc::IO, Cat("mkdir ", dir, ": not a folder"));
    return Ok();
  }
  std::string parent = Parent(dir);
  if (parent != dir && parent != ".")
    if (auto r = MakeDirs(parent); !r) return r;
  SECURITY_ATTRIBUTES sa = Attributes(OwnerOnlyFolder());
  if (!CreateDirectoryW(w.c_str(), sa.lpSecurityDescriptor ? &sa : nullptr)) {
    DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS) return Fail(SysError(Cat("mkdir ", dir), err));
  }
  return Ok();
}

class File {
 public:
  explicit File(HANDLE h) : h_(h) {}
  ~File() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  HANDLE get() const { return h_; }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE h_;
};

// Opens tmp for this writer alone: made new with the owner's rights. A
// ".tmp" that is there and that nobody holds is left over from an
// interrupted save and is removed first; one that another writer holds
// makes us wait our turn.
Result<HANDLE> HoldTmp(const std::string& tmp, FileAccess access) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const std::wstring w = Wide(tmp);
  SECURITY_ATTRIBUTES sa = Attributes(access == FileAccess::Administrators ? win::AdminsOnlyFile() : OwnerOnlyFile());
  if (access == FileAccess::Administrators && !sa.lpSecurityDescriptor)
    return Fail(Errc::IO, "the administrators' rights cannot be made");
  for (;;) {
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, sa.lpSecurityDescriptor ? &sa : nullptr,
                           CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) return h;
    DWORD err = GetLastError();
    if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS) {
      if (DeleteFileW(w.c_str())) continue;
      err = GetLastError();
      if (err == ERROR_FILE_NOT_FOUND) continue;  // its writer has just finished
    }
    if (err == ERROR_ACCESS_DENIED && GetFileAttributesW(w.c_str()) == INVALID_FILE_ATTRIBUTES &&
        GetLastError() == ERROR_FILE_NOT_FOUND)
      return Fail(SysError(Cat("create ", tmp), err));  // the folder is not ours to write
    if (err != ERROR_SHARING_VIOLATION && err != ERROR_ACCESS_DENIED) return Fail(SysError(Cat("create ", tmp), err));
    // Held by another writer (or being deleted: access is denied until the
    // last handle goes).
    if (std::chrono::steady_clock::now() >= deadline)
      return Fail(Errc::Timeout, Cat("lock ", tmp, ": another save holds it"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void DeleteHeld(HANDLE h) {
  FILE_DISPOSITION_INFO del{};
  del.DeleteFile = TRUE;
  SetFileInformationByHandle(h, FileDispositionInfo, &del, sizeof del);
}

Result<void> RenameHeld(HANDLE h, const std::string& to, bool replace) {
  std::wstring w = Wide(to);
  std::string buf(sizeof(FILE_RENAME_INFO) + w.size() * sizeof(wchar_t), '\0');
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->ReplaceIfExists = replace ? TRUE : FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(w.size() * sizeof(wchar_t));
  std::copy(w.begin(), w.end(), info->FileName);
  // A file open without delete sharing cannot be replaced: the writer
  // before us still holds the file it has just renamed into place, for the
  // moment of its last flush, and a reader may hold it for a read.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buf.size()))) {
    DWORD err = GetLastError();
    if ((err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    if (!replace && (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS))
      return Fail(Errc::Exists, Cat("create ", to, ": ", SystemText(err)));
    return Fail(SysError(Cat("rename to ", to), err));
  }
  return Ok();
}

Result<void> WriteThenMove(const std::string& path, std::string_view data, bool replace,
                           FileAccess access = FileAccess::Owner) {
  if (auto r = MakeDirs(Parent(path)); !r) return r;
  const std::string tmp = path + ".tmp";
  auto held = HoldTmp(tmp, access);
  if (!held) return Fail(held.error());
  File f(*held);
  auto fail = [&](Error e) {
    DeleteHeld(f.get());
    return Fail(std::move(e));
  };
  while (!data.empty()) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1 << 20));
    DWORD n = 0;
    if (!WriteFile(f.get(), data.data(), chunk, &n, nullptr)) return fail(SysError(Cat("write ", tmp), GetLastError()));
    data.remove_prefix(n);
  }
  // The data must be on disk before the new name points at it.
  if (!FlushFileBuffers(f.get())) return fail(SysError(Cat("sync ", tmp), GetLastError()));
  if (auto r = RenameHeld(f.get(), path, replace); !r) return fail(r.error());
  // And the rename itself.
  FlushFileBuffers(f.get());
  return Ok();
}

}  // namespace

void* OwnerOnlyFolder() {
  static void* sd = Descriptor("OICI");
  return sd;
}

void* OwnerOnlyFile() {
  static void* sd = Descriptor("");
  return sd;
}

Result<std::string> ReadFile(const std::string& path) {
  std::wstring w = Wide(path);
  DWORD attrs = GetFileAttributesW(w.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY))
    return Fail(Errc::Invalid, Cat("read ", path, ": not a regular file"));
  File f(CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                     OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!f.ok()) return Fail(SysError(Cat("open ", path), GetLastError()));
  // A pipe or a device in the file's place is not read.
  if (GetFileType(f.get()) != FILE_TYPE_DISK) return Fail(Errc::Invalid, Cat("read ", path, ": not a regular file"));
  std::string out;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(f.get(), buf, sizeof buf, &n, nullptr)) return Fail(SysError(Cat("read ", path), GetLastError()));
    if (n == 0) break;
    out.append(buf, n);
    if (out.size() > kMaxFile) return Fail(Errc::Invalid, Cat("read ", path, ": file too large"));
  }
  return out;
}

Result<void> WriteFileDurably(const std::string& path, std::string_view data) {
  return WriteThenMove(path, data, true);
}

Result<void> WriteFileDurably(const std::string& path, std::string_view data, FileAccess access) {
  return WriteThenMove(path, data, true, access);
}

Result<void> CreateFileDurably(const std::string& path, std::string_view data) {
  return WriteThenMove(path, data, false);
}

}  // namespace velmo::device
