/*
 * Reads a file's Authenticode signature and lets a companion be loaded or read only after its
 * check passes. LoadCompanion and ReadCompanion both open the file as a Held, pass its handle to
 * CheckCompanion and keep it open while they use the file. CheckCompanion runs the replacement
 * check if one is set, and otherwise hands the result of ReadSignature to JudgeCompanion.
 */
#include "base/companion_windows.h"

#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <map>
#include <mutex>

#include "base/dll_windows.h"
#include "base/strings.h"

namespace velmo::win {
namespace {

using VerifyFn = LONG(WINAPI*)(HWND, GUID*, LPVOID);
using ProvDataFn = CRYPT_PROVIDER_DATA*(WINAPI*)(HANDLE);
using SignerFn = CRYPT_PROVIDER_SGNR*(WINAPI*)(CRYPT_PROVIDER_DATA*, DWORD, BOOL, DWORD);
using NameFn = DWORD(WINAPI*)(PCCERT_CONTEXT, DWORD, DWORD, void*, LPWSTR, DWORD);

// Guards the function that TestCheck returns; lock it before reading or replacing that function.
std::mutex checkMu;
CompanionCheck& TestCheck() {
  static CompanionCheck c;
  return c;
}

std::wstring FileName(const std::wstring& path) {
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// The file at path opened for reading, shared for reading only: no one may
// write it, rename it or delete it while the handle is open.
struct Held {
  HANDLE h = INVALID_HANDLE_VALUE;
  explicit Held(const std::wstring& path)
      : h(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                      nullptr)) {}
  ~Held() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  Held(const Held&) = delete;
  Held& operator=(const Held&) = delete;
};

// Call this right after building the Held: the reason for a failed open is kept only in
// GetLastError, which another system call could replace.
Result<void> Opened(const Held& f, const std::wstring& path) {
  if (f.h != INVALID_HANDLE_VALUE) return Ok();
  const DWORD err = GetLastError();
  return Fail(SystemError(FileErrcOf(err, {.sharing = true}), Cat("open ", UTF8(path)), err));
}

}  // namespace

Signature ReadSignature(const std::wstring& path, void* file) {
  Signature out;
  static auto verify = Bind<VerifyFn>(L"wintrust.dll", "WinVerifyTrust");
  static auto provData = Bind<ProvDataFn>(L"wintrust.dll", "WTHelperProvDataFromStateData");
  static auto signerOf = Bind<SignerFn>(L"wintrust.dll", "WTHelperGetProvSignerFromChain");
  static auto nameOf = Bind<NameFn>(L"crypt32.dll", "CertGetNameStringW");
  // Without verify nothing can be checked, so the answer is one that JudgeCompanion refuses. Any
  // of the other three may be missing: the signer then stays empty and matches no publisher.
  if (!verify) {
    out.status = Signature::Status::Untrusted;
    out.code = static_cast<long>(ERROR_PROC_NOT_FOUND);
    return out;
  }
  WINTRUST_FILE_INFO info{};
  info.cbStruct = sizeof info;
  info.pcwszFilePath = path.c_str();
  info.hFile = static_cast<HANDLE>(file);
  WINTRUST_DATA data{};
  data.cbStruct = sizeof data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_NONE;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &info;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const LONG rc = verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  if (rc == ERROR_SUCCESS) {
    out.status = Signature::Status::Trusted;
    // The provider data belongs to the verification state, which the closing call below releases,
    // so the name is copied out before that. Certificate 0 of the signer's chain is the signing
    // certificate itself.
    CRYPT_PROVIDER_DATA* pd = provData ? provData(data.hWVTStateData) : nullptr;
    CRYPT_PROVIDER_SGNR* sg = pd && signerOf ? signerOf(pd, 0, FALSE, 0) : nullptr;
    if (sg && sg->csCertChain > 0 && sg->pasCertChain && sg->pasCertChain[0].pCert && nameOf) {
      wchar_t name[512];
      const DWORD n = nameOf(sg->pasCertChain[0].pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 512);
      // The count includes the terminating null, so 1 means an empty name.
      if (n > 1) out.signer = UTF8(name);
    }
  } else if (rc == TRUST_E_NOSIGNATURE || rc == TRUST_E_SUBJECT_FORM_UNKNOWN || rc == TRUST_E_PROVIDER_UNKNOWN) {
    out.status = Signature::Status::Unsigned;
    out.code = rc;
  } else {
    out.status = Signature::Status::Untrusted;
    out.code = rc;
  }
  // The verify action leaves state behind hWVTStateData; this second call releases it, whatever
  // the first one answered.
  data.dwStateAction = WTD_STATEACTION_CLOSE;
  verify(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
  return out;
}

Result<void> CheckCompanion(const std::wstring& path, void* file) {
  {
    std::lock_guard lk(checkMu);
    // The replacement runs with checkMu held, so it must not call CheckCompanion or
    // SetCompanionCheckForTests, which lock the same non-recursive mutex.
    if (TestCheck()) return TestCheck()(path);
  }
  return JudgeCompanion(UTF8(FileName(path)), ReadSignature(path, file));
}

void SetCompanionCheckForTests(CompanionCheck check) {
  std::lock_guard lk(checkMu);
  TestCheck() = std::move(check);
}

Result<void*> LoadCompanion(const std::wstring& path) {
  static std::mutex mu;
  static std::map<std::wstring, void*> loaded;
  // Held through the check and the load, so concurrent callers with one path load it once. A
  // failure is not stored, and the next call tries again.
  std::lock_guard lock(mu);
  if (auto it = loaded.find(path); it != loaded.end()) return it->second;
  Held f(path);
  if (auto r = Opened(f, path); !r) return Fail(r.error());
  if (auto r = CheckCompanion(path, f.h); !r) return Fail(r.error());
  void* m = LibraryAt(path);
  if (!m) {
    const DWORD err = GetLastError();
    return Fail(SystemError(ErrcOf(err), Cat("load ", UTF8(path)), err));
  }
  loaded.emplace(path, m);
  return m;
}

Result<std::string> ReadCompanion(const std::wstring& path, std::size_t limit) {
  Held f(path);
  if (auto r = Opened(f, path); !r) return Fail(r.error());
  if (GetFileType(f.h) != FILE_TYPE_DISK) return Fail(Errc::Invalid, Cat(UTF8(path), ": not a regular file"));
  if (auto r = CheckCompanion(path, f.h); !r) return Fail(r.error());
  LARGE_INTEGER zero{};
  // The check works on this same handle and may leave its position past the start, so the copy
  // begins with a rewind.
  if (!SetFilePointerEx(f.h, zero, nullptr, FILE_BEGIN))
    return Fail(SystemError(Errc::IO, Cat("read ", UTF8(path)), GetLastError()));
  std::string out;
  char buf[1 << 16];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(f.h, buf, sizeof buf, &n, nullptr))
      return Fail(SystemError(Errc::IO, Cat("read ", UTF8(path)), GetLastError()));
    if (n == 0) break;
    out.append(buf, n);
    // Tested after each block, so out passes limit by at most 64 KiB before the error; a file of
    // exactly limit bytes is accepted.
    if (out.size() > limit) return Fail(Errc::Invalid, Cat(UTF8(path), ": too large"));
  }
  return out;
}

}  // namespace velmo::win
