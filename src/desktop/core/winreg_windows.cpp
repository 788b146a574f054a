/*
 * Reads and writes the 64-bit registry view and asks the shell for known folders. Key owns one
 * open handle and closes it on destruction or when another key is moved in; its methods turn
 * Windows return codes into Result errors. RegistryPolicy builds on Key and opens it afresh for
 * each call, so it holds a root and a path but no handle. Functions found by Bind are looked up at
 * run time, with a fallback or an empty answer when one is absent.
 */
#include <windows.h>
#include <objbase.h>
#include <shlobj.h>

#include "base/dll_windows.h"
#include "base/strings.h"
#include "desktop/core/winreg_windows.h"

namespace velmo::desktop::win {
using namespace velmo::win;
namespace {

HKEY RootKey(Root r) { return r == Root::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }
const char* RootName(Root r) { return r == Root::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER"; }

// The registry functions return their error code instead of setting the last error, so rc has to
// be handed on from the call itself.
Error KeyError(const char* what, Root root, const std::string& path, LONG rc) {
  return SystemError(Cat(what, " ", RootName(root), "\\", path), static_cast<unsigned long>(rc));
}

// Since no handle outlives a call, a key deleted or recreated by another program between two calls
// is seen as it then stands.
class RegistryPolicy final : public PolicyStore {
 public:
  RegistryPolicy(Root root, std::string path) : root_(root), path_(std::move(path)) {}

  Result<std::uint32_t> Get(const std::string& name) override {
    auto k = Key::Open(root_, path_, false);
    if (!k) return std::unexpected(k.error());
    return k->DWord(name);
  }
  Result<void> Set(const std::string& name, std::uint32_t v) override {
    // Create rather than Open: the first value written may find no key yet.
    auto k = Key::Create(root_, path_);
    if (!k) return std::unexpected(k.error());
    return k->SetDWord(name, v);
  }
  Result<void> Delete(const std::string& name) override {
    auto k = Key::Open(root_, path_, true);
    if (!k) {
      // Without the key there is no value to delete, so this succeeds and does not create the key
      // just for that.
      if (k.error().Code() == Errc::NotFound) return Ok();
      return std::unexpected(k.error());
    }
    return k->Delete(name);
  }

 private:
  Root root_;
  std::string path_;
};

}  // namespace

Key& Key::operator=(Key&& o) noexcept {
  // Without this test, assigning a key to itself would close its handle and then drop it.
  if (this != &o) {
    if (h_) RegCloseKey(static_cast<HKEY>(h_));
    h_ = o.h_;
    o.h_ = nullptr;
  }
  return *this;
}

Key::~Key() {
  if (h_) RegCloseKey(static_cast<HKEY>(h_));
}

Result<Key> Key::Open(Root root, const std::string& path, bool write) {
  HKEY h = nullptr;
  // KEY_WOW64_64KEY keeps a 32-bit build from being redirected to the 32-bit view. Create and
  // DeleteTree name the same view, so all of them reach the same keys.
  REGSAM sam = KEY_WOW64_64KEY | (write ? KEY_READ | KEY_SET_VALUE : KEY_READ);
  LONG rc = RegOpenKeyExW(RootKey(root), Wide(path).c_str(), 0, sam, &h);
  if (rc != ERROR_SUCCESS) return std::unexpected(KeyError("open", root, path, rc));
  return Key(h);
}

Result<Key> Key::Create(Root root, const std::string& path) {
  HKEY h = nullptr;
  LONG rc = RegCreateKeyExW(RootKey(root), Wide(path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_WOW64_64KEY | KEY_READ | KEY_WRITE, nullptr, &h, nullptr);
  if (rc != ERROR_SUCCESS) return std::unexpected(KeyError("create", root, path, rc));
  return Key(h);
}

Result<std::string> Key::String(const std::string& name) const {
  std::wstring n = Wide(name);
  // Asks for the size, then reads. Another program may enlarge the value between the two calls, so
  // the pair is repeated, up to four times.
  for (int round = 0; round < 4; ++round) {
    DWORD type = 0, size = 0;
    LONG rc = RegQueryValueExW(static_cast<HKEY>(h_), n.c_str(), nullptr, &type, nullptr, &size);
    if (rc != ERROR_SUCCESS) return std::unexpected(SystemError(Cat("read ", Quote(name)), static_cast<unsigned long>(rc)));
    if (type != REG_SZ && type != REG_EXPAND_SZ) return Fail(Errc::Invalid, Cat(Quote(name), " is not a string"));
    // One character more than the size needs, so even an empty value has a buffer. "ab" stored
    // with its terminator is 6 bytes: the buffer holds 4 characters, 6 bytes come back, and
    // trimming leaves 2 characters.
    std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
    rc = RegQueryValueExW(static_cast<HKEY>(h_), n.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
    if (rc == ERROR_MORE_DATA) continue;  // it grew in between
    if (rc != ERROR_SUCCESS) return std::unexpected(SystemError(Cat("read ", Quote(name)), static_cast<unsigned long>(rc)));
    // Checked again because the value may have been replaced by one of another type since the size
    // was asked.
    if (type != REG_SZ && type != REG_EXPAND_SZ) return Fail(Errc::Invalid, Cat(Quote(name), " is not a string"));
    // The stored text need not end with its terminator, or may carry several.
    buf.resize(got / sizeof(wchar_t));
    while (!buf.empty() && buf.back() == L'\0') buf.pop_back();
    return UTF8(buf);
  }
  return Fail(Errc::IO, Cat("read ", Quote(name), ": it keeps changing"));
}

Result<std::uint32_t> Key::DWord(const std::string& name) const {
  DWORD type = 0, v = 0, size = sizeof v;
  LONG rc = RegQueryValueExW(static_cast<HKEY>(h_), Wide(name).c_str(), nullptr, &type, reinterpret_cast<BYTE*>(&v), &size);
  // A value longer than four bytes, such as a string, fails here before its type is looked at; a
  // shorter one is caught by the type and size test below.
  if (rc == ERROR_MORE_DATA) return Fail(Errc::Invalid, Cat(Quote(name), " is not a number"));
  if (rc != ERROR_SUCCESS) return std::unexpected(SystemError(Cat("read ", Quote(name)), static_cast<unsigned long>(rc)));
  if (type != REG_DWORD || size != sizeof v) return Fail(Errc::Invalid, Cat(Quote(name), " is not a number"));
  return static_cast<std::uint32_t>(v);
}

Result<void> Key::SetString(const std::string& name, const std::string& v) {
  std::wstring w = Wide(v);
  // The size is in bytes and includes the terminator: "ab" is written as 6 bytes.
  LONG rc = RegSetValueExW(static_cast<HKEY>(h_), Wide(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(w.c_str()),
                           static_cast<DWORD>((w.size() + 1) * sizeof(wchar_t)));
  if (rc != ERROR_SUCCESS) return std::unexpected(SystemError(Cat("write ", Quote(name)), static_cast<unsigned long>(rc)));
  return Ok();
}

Result<void> Key::SetDWord(const std::string& name, std::uint32_t v) {
  DWORD d = v;
  LONG rc = RegSetValueExW(static_cast<HKEY>(h_), Wide(name).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&d), sizeof d);
  if (rc != ERROR_SUCCESS) return std::unexpected(SystemError(Cat("write ", Quote(name)), static_cast<unsigned long>(rc)));
  return Ok();
}

Result<void> Key::Delete(const std::string& name) {
  LONG rc = RegDeleteValueW(static_cast<HKEY>(h_), Wide(name).c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND)
    return std::unexpected(SystemError(Cat("delete ", Quote(name)), static_cast<unsigned long>(rc)));
  return Ok();
}

Result<void> DeleteTree(Root root, const std::string& path) {
  HKEY h = nullptr;
  // RegDeleteTreeW works through this handle, so it needs the rights to delete, enumerate and
  // write, not just to read.
  LONG rc = RegOpenKeyExW(RootKey(root), Wide(path).c_str(), 0, KEY_WOW64_64KEY | DELETE | KEY_READ | KEY_WRITE, &h);
  if (rc == ERROR_FILE_NOT_FOUND) return Ok();
  if (rc != ERROR_SUCCESS) return std::unexpected(KeyError("open", root, path, rc));
  // With no subkey named, it clears everything below the open key.
  rc = RegDeleteTreeW(h, nullptr);
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return std::unexpected(KeyError("delete", root, path, rc));
  // The key itself: RegDeleteTree empties it but leaves it standing.
  using DeleteKeyExFn = LONG(WINAPI*)(HKEY, LPCWSTR, REGSAM, DWORD);
  static const auto del = velmo::win::Bind<DeleteKeyExFn>(L"advapi32.dll", "RegDeleteKeyExW");
  // RegDeleteKeyW takes no view argument, so it serves just where RegDeleteKeyExW cannot be found.
  // Either one removes a key without subkeys, hence the emptying first.
  rc = del ? del(RootKey(root), Wide(path).c_str(), KEY_WOW64_64KEY, 0) : RegDeleteKeyW(RootKey(root), Wide(path).c_str());
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return std::unexpected(KeyError("delete", root, path, rc));
  return Ok();
}

std::unique_ptr<PolicyStore> NewRegistryPolicy(Root root, std::string path) {
  return std::make_unique<RegistryPolicy>(root, std::move(path));
}

std::string KnownFolder(const std::string& guid) {
  using CLSIDFromStringFn = HRESULT(WINAPI*)(LPCOLESTR, LPCLSID);
  using GetKnownFn = HRESULT(WINAPI*)(const GUID&, DWORD, HANDLE, PWSTR*);
  using FreeFn = void(WINAPI*)(LPVOID);
  // The three lookups are done once, on the first call, and kept; if any of them fails, every
  // folder is answered with an empty text.
  static const auto parse = Bind<CLSIDFromStringFn>(L"ole32.dll", "CLSIDFromString");
  static const auto get = Bind<GetKnownFn>(L"shell32.dll", "SHGetKnownFolderPath");
  static const auto free = Bind<FreeFn>(L"ole32.dll", "CoTaskMemFree");
  if (!parse || !get || !free) return "";
  GUID id{};
  if (FAILED(parse(Wide(guid).c_str(), &id))) return "";
  PWSTR p = nullptr;
  HRESULT hr = get(id, 0, nullptr, &p);
  std::string out = SUCCEEDED(hr) && p ? UTF8(p) : std::string();
  // The shell allocates the path, and out already holds a UTF-8 copy. It is freed whether or not
  // the call succeeded.
  if (p) free(p);
  return out;
}

std::string KnownDocuments() { return KnownFolder("{FDD39AD0-238F-46AF-ADB4-6C85480369C7}"); }

}  // namespace velmo::desktop::win
