#include "base/access_windows.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <random>
#include <string_view>
#include <vector>

#include "base/dll_windows.h"
#include "base/environ.h"
#include "base/strings.h"

namespace velmo::win {
namespace {

void* Descriptor(const wchar_t* sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) return nullptr;
  return sd;  // kept for the process's life
}

// The entry at path itself, never what a link or junction points at.
HANDLE OpenItself(const std::wstring& path, DWORD access) {
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                     FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  ~Handle() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

Result<void> CheckOpen(HANDLE h, const std::string& path, bool folder) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) return Fail(SystemError(Errc::IO, Cat("read ", path), GetLastError()));
  if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
    return Fail(Errc::Permission, Cat(path, ": a link or junction"));
  if (((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) != folder)
    return Fail(Errc::Permission, Cat(path, folder ? ": not a folder" : ": not a file"));
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                                   nullptr, nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return Fail(SystemError(Errc::IO, Cat("rights of ", path), rc));
  const ObjectRights r = RightsOf(sd);
  LocalFree(sd);
  if (OthersCanWrite(r.ownerAdmin, r.grants)) return Fail(Errc::Permission, Cat(path, ": others than the administrators may write it"));
  return Ok();
}

// A privilege the token holds (the administrators' take-ownership) turned on
// for the length of one step, then put back as it was.
class Privilege {
 public:
  explicit Privilege(const wchar_t* name) {
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token_)) {
      token_ = nullptr;
      return;
    }
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    DWORD size = sizeof before_;
    on_ = LookupPrivilegeValueW(nullptr, name, &tp.Privileges[0].Luid) &&
          AdjustTokenPrivileges(token_, FALSE, &tp, sizeof tp, &before_, &size) && GetLastError() == ERROR_SUCCESS;
  }
  ~Privilege() {
    if (on_) AdjustTokenPrivileges(token_, FALSE, &before_, 0, nullptr, nullptr);
    if (token_) CloseHandle(token_);
  }
  Privilege(const Privilege&) = delete;
  Privilege& operator=(const Privilege&) = delete;
  bool On() const { return on_; }

 private:
  HANDLE token_ = nullptr;
  TOKEN_PRIVILEGES before_{};
  bool on_ = false;
};

// The administrators' owner and the protected list on the open folder.
DWORD Protect(HANDLE h) {
  auto* sd = static_cast<PSECURITY_DESCRIPTOR>(AdminsOnlyFolder());
  if (!sd) return ERROR_INVALID_SECURITY_DESCR;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  PSID owner = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  return SetSecurityInfo(h, SE_FILE_OBJECT,
                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                         owner, nullptr, dacl, nullptr);
}

// The privileges of a step that another's list must not stop, held for the
// step's length: with them an object opened with backup semantics may have
// its list read and its owner and list written, be written and be deleted,
// whatever its list says (an OWNER RIGHTS entry that takes its owner's own
// rights away included).
struct OverLists {
  Privilege backup{L"SeBackupPrivilege"};
  Privilege restore{L"SeRestorePrivilege"};
  Privilege take{L"SeTakeOwnershipPrivilege"};
};

constexpr DWORD kRights = READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES;
constexpr DWORD kRemove = kRights | DELETE | FILE_LIST_DIRECTORY | FILE_WRITE_ATTRIBUTES | SYNCHRONIZE;

// The names in the open folder, but "." and "..", read from its handle.
std::vector<std::wstring> Names(HANDLE dir) {
  std::vector<std::wstring> out;
  alignas(8) BYTE buf[16 * 1024];
  for (auto cls = FileIdBothDirectoryRestartInfo;
       GetFileInformationByHandleEx(dir, cls, buf, sizeof buf); cls = FileIdBothDirectoryInfo) {
    for (DWORD at = 0;;) {
      const auto* e = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buf + at);
      std::wstring_view n(e->FileName, e->FileNameLength / sizeof(wchar_t));
      if (n != L"." && n != L"..") out.emplace_back(n);
      if (!e->NextEntryOffset) break;
      at += e->NextEntryOffset;
    }
  }
  return out;
}

// The open entry at path moved to a new name beside it: what held the name
// no longer does, whatever comes of its removal. The new name, or path
// when the entry could not be moved.
std::wstring MoveAside(HANDLE h, const std::wstring& path) {
  const auto sep = path.find_last_of(L"\\/");
  if (sep == std::wstring::npos) return path;
  std::random_device rd;
  const std::wstring to = path.substr(0, sep + 1) + Wide(Cat(".aside-", rd(), "-", rd()));
  std::vector<BYTE> buf(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t));
  auto* ri = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  ri->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  to.copy(ri->FileName, to.size());
  return SetFileInformationByHandle(h, FileRenameInfo, ri, static_cast<DWORD>(buf.size())) ? to : path;
}

constexpr int kMaxDepth = 64;
constexpr int kMaxEntries = 100000;

// Marks the open entry at path for deletion, a folder after all it holds: a
// link or junction itself, never its target; a folder is made the
// administrators' before it is read, so nothing new comes into it; a
// read-only entry loses that attribute first. Each entry counts against
// budget. Whether the entry itself was marked.
bool RemoveOpen(HANDLE h, const std::wstring& path, int depth, int& budget) {
  FILE_BASIC_INFO basic{};
  if (--budget < 0 || !GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) return false;
  const DWORD a = basic.FileAttributes;
  if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
    if (depth >= kMaxDepth) return false;
    (void)Protect(h);
    for (const std::wstring& name : Names(h)) {
      const std::wstring p = path + L"\\" + name;
      Handle c{OpenItself(p, kRemove)};
      if (c.h != INVALID_HANDLE_VALUE) RemoveOpen(c.h, p, depth + 1, budget);
    }  // each goes as its handle closes
  }
  if (a & FILE_ATTRIBUTE_READONLY) {
    FILE_BASIC_INFO plain{};  // times of 0 stay as they are
    plain.FileAttributes = (a & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE))
                               ? a & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE)
                               : FILE_ATTRIBUTE_NORMAL;
    SetFileInformationByHandle(h, FileBasicInfo, &plain, sizeof plain);
  }
  FILE_DISPOSITION_INFO gone{};
  gone.DeleteFile = TRUE;
  return SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone);
}

}  // namespace

std::string MachineFolder() {
  std::string data = EnvText("ProgramData");
  if (data.empty()) data = "C:\\ProgramData";
  return data + "\\Velmo";
}

std::string CurrentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size ? size : 1);
  const BOOL ok = GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  CloseHandle(token);
  LPWSTR text = nullptr;
  if (!ok || !ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return {};
  std::string out = UTF8(text);
  LocalFree(text);
  return out;
}

bool AdminSid(void* sid) {
  static PSID installer = [] {
    PSID s = nullptr;
    ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &s);
    return s;  // kept for the process
  }();
  return sid && (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
                 (installer && EqualSid(sid, installer)));
}

ObjectRights RightsOf(void* descriptor) {
  ObjectRights out;
  auto* sd = static_cast<PSECURITY_DESCRIPTOR>(descriptor);
  PSID owner = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  PACL dacl = nullptr;
  if (GetSecurityDescriptorOwner(sd, &owner, &defaulted)) out.ownerAdmin = AdminSid(owner);
  if (!GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl) {
    out.grants.push_back({false, rights::kGenericAll, false});  // no list: everyone may do anything
    return out;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    auto* h = static_cast<ACE_HEADER*>(ace);
    const bool inheritOnly = (h->AceFlags & INHERIT_ONLY_ACE) != 0;
    switch (h->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        auto* a = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        // The creator's and the owner's entries give what the one who made
        // a thing (or owns it) may already do: nothing to anyone else.
        PSID who = &a->SidStart;
        const bool self = IsWellKnownSid(who, WinCreatorOwnerSid) || IsWellKnownSid(who, WinCreatorGroupSid) ||
                          IsWellKnownSid(who, WinCreatorOwnerRightsSid);
        out.grants.push_back({AdminSid(who) || self, a->Mask, inheritOnly});
        break;
      }
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
        // Its trustee lies after optional object types: counted as anyone's.
        out.grants.push_back({false, static_cast<ACCESS_ALLOWED_OBJECT_ACE*>(ace)->Mask, inheritOnly});
        break;
      default:
        break;  // denials, audits and labels grant nothing
    }
  }
  return out;
}

Result<void> CheckAdminsOnly(const std::string& path, bool folder) {
  Handle f{OpenItself(Wide(path), READ_CONTROL | FILE_READ_ATTRIBUTES)};
  if (f.h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    return Fail(SystemError(FileErrcOf(err), Cat("open ", path), err));
  }
  return CheckOpen(f.h, path, folder);
}

Result<void> MakeAdminsFolder(const std::string& dir) {
  const std::wstring w = Wide(dir);
  auto* folderSD = static_cast<PSECURITY_DESCRIPTOR>(AdminsOnlyFolder());
  if (!folderSD) return Fail(SystemError(Errc::IO, "the administrators' rights", GetLastError()));
  SECURITY_ATTRIBUTES sa{sizeof sa, folderSD, FALSE};
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (CreateDirectoryW(w.c_str(), &sa)) {
      if (auto kept = CheckAdminsOnly(dir, true); !kept)
        return Fail(Error::Wrap(Errc::Unsupported, Cat(dir, ": the system keeps no rights there"), kept.error()));
      return Ok();
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) return Fail(SystemError(Cat("mkdir ", dir), GetLastError()));
    if (CheckAdminsOnly(dir, true)) return Ok();
    // Someone else's, or open to others: never taken over where it stands,
    // since a handle opened before would keep the rights it was opened with.
    // It is moved aside and removed, and a new folder takes its name.
    if (auto r = RemoveForeign(dir); !r) return r;
  }
  return Fail(Errc::Permission, Cat(dir, ": replaced while it was made"));
}

Result<void> RemoveForeign(const std::string& path) {
  const std::wstring w = Wide(path);
  {
    OverLists over;
    Handle h{OpenItself(w, kRemove)};
    if (h.h == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Ok();
      return Fail(SystemError(Errc::Permission, Cat("remove ", path), err));
    }
    const std::wstring aside = MoveAside(h.h, w);
    // A folder that stays at its name is left as it is: given the
    // administrators' rights where it stands it would pass for theirs,
    // while handles opened before keep what they were opened with.
    FILE_BASIC_INFO basic{};
    if (aside == w && (!GetFileInformationByHandleEx(h.h, FileBasicInfo, &basic, sizeof basic) ||
                       (basic.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
                           FILE_ATTRIBUTE_DIRECTORY))
      return Fail(Errc::Permission, Cat(path, ": another's folder cannot be moved aside"));
    int budget = kMaxEntries;
    RemoveOpen(h.h, aside, 0, budget);
  }  // deleted as the handle closes
  if (GetFileAttributesW(w.c_str()) == INVALID_FILE_ATTRIBUTES) {
    if (const DWORD err = GetLastError(); err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return Ok();
  }
  return Fail(Errc::Permission, Cat(path, ": what another left there cannot be removed"));
}

void* AdminsOnlyFile() {
  static void* sd = Descriptor(L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)");
  return sd;
}

void* AdminsOnlyFolder() {
  static void* sd = Descriptor(L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
  return sd;
}

}  // namespace velmo::win
