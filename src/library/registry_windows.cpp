// The system's registry for the registry sources: subkey names and string
// values, in the view asked for.
#include <windows.h>

#include "base/dll_windows.h"
#include "base/strings.h"
#include "library/registry.h"

namespace velmo::library {
namespace {

using win::Wide;

HKEY RootOf(Hive h) { return h == Hive::LocalMachine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }
REGSAM ViewOf(View v) { return v == View::Bits32 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY; }

Error KeyError(std::string_view what, std::string_view path, LONG rc) {
  return Error(rc == ERROR_FILE_NOT_FOUND ? Errc::NotFound : rc == ERROR_ACCESS_DENIED ? Errc::Permission : Errc::IO,
               Cat(what, " ", path, ": registry error ", rc));
}

class Key final : public RegKey {
 public:
  explicit Key(HKEY h) : h_(h) {}
  ~Key() override { RegCloseKey(h_); }

  Result<std::string> String(std::string_view name) const override {
    std::wstring n = Wide(name);
    for (int round = 0; round < 4; ++round) {
      DWORD type = 0, size = 0;
      LONG rc = RegQueryValueExW(h_, n.c_str(), nullptr, &type, nullptr, &size);
      if (rc != ERROR_SUCCESS) return std::unexpected(KeyError("read", name, rc));
      if (type != REG_SZ && type != REG_EXPAND_SZ) return Fail(Errc::Invalid, Cat(Quote(name), " is not a string"));
      std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
      DWORD got = static_cast<DWORD>(buf.size() * sizeof(wchar_t));
      rc = RegQueryValueExW(h_, n.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got);
      if (rc == ERROR_MORE_DATA) continue;
      if (rc != ERROR_SUCCESS) return std::unexpected(KeyError("read", name, rc));
      if (type != REG_SZ && type != REG_EXPAND_SZ) return Fail(Errc::Invalid, Cat(Quote(name), " is not a string"));
      // Stored text need not end with its terminator.
      std::size_t len = got / sizeof(wchar_t);
      while (len > 0 && buf[len - 1] == L'\0') --len;
      return win::UTF8(std::wstring_view(buf.data(), len));
    }
    return Fail(Errc::IO, Cat("read ", Quote(name), ": it keeps changing"));
  }

 private:
  HKEY h_;
};

class System final : public Registry {
 public:
  Result<std::vector<std::string>> Subkeys(Hive h, View v, std::string_view path) const override {
    HKEY k = nullptr;
    LONG rc = RegOpenKeyExW(RootOf(h), Wide(path).c_str(), 0, KEY_ENUMERATE_SUB_KEYS | ViewOf(v), &k);
    if (rc != ERROR_SUCCESS) return std::unexpected(KeyError("open", path, rc));
    std::vector<std::string> out;
    wchar_t name[256];  // the longest key name is 255 characters
    for (DWORD i = 0;; ++i) {
      DWORD n = 256;
      rc = RegEnumKeyExW(k, i, name, &n, nullptr, nullptr, nullptr, nullptr);
      if (rc == ERROR_NO_MORE_ITEMS) break;
      if (rc != ERROR_SUCCESS) {
        RegCloseKey(k);
        return std::unexpected(KeyError("list", path, rc));
      }
      out.push_back(win::UTF8(std::wstring_view(name, n)));
    }
    RegCloseKey(k);
    return out;
  }

  Result<std::unique_ptr<RegKey>> Open(Hive h, View v, std::string_view path) const override {
    HKEY k = nullptr;
    LONG rc = RegOpenKeyExW(RootOf(h), Wide(path).c_str(), 0, KEY_QUERY_VALUE | ViewOf(v), &k);
    if (rc != ERROR_SUCCESS) return std::unexpected(KeyError("open", path, rc));
    return std::unique_ptr<RegKey>(std::make_unique<Key>(k));
  }
};

}  // namespace

const Registry& SystemRegistry() {
  static const System r;
  return r;
}

}  // namespace velmo::library
