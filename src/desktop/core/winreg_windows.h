// The registry and the shell's known folders as the desktop package's
// Windows adapters use them. Included by *_windows.cpp files only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "desktop/core/sys.h"

namespace velmo::desktop::win {

enum class Root { LocalMachine, CurrentUser };

// An open registry key (64-bit view); closed with the object.
class Key {
 public:
  Key() = default;
  Key(Key&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  Key& operator=(Key&& o) noexcept;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key();

  // Opens path for reading, or for reading and writing; NotFound when the
  // key is missing.
  static Result<Key> Open(Root root, const std::string& path, bool write);
  // Opens path for reading and writing, creating it and its parents.
  static Result<Key> Create(Root root, const std::string& path);

  // A REG_SZ or REG_EXPAND_SZ value (not expanded); NotFound when absent,
  // Invalid when of another type.
  Result<std::string> String(const std::string& name) const;
  // A REG_DWORD value; NotFound when absent, Invalid when of another type.
  Result<std::uint32_t> DWord(const std::string& name) const;
  Result<void> SetString(const std::string& name, const std::string& v);
  Result<void> SetDWord(const std::string& name, std::uint32_t v);
  // A missing value counts as deleted.
  Result<void> Delete(const std::string& name);

 private:
  explicit Key(void* h) : h_(h) {}
  void* h_ = nullptr;
};

// Deletes path with its subkeys and values; a missing key counts as deleted.
Result<void> DeleteTree(Root root, const std::string& path);

// The background-download policy values under path of root.
std::unique_ptr<PolicyStore> NewRegistryPolicy(Root root, std::string path);

// The user's Documents folder from the shell (FOLDERID_Documents); empty when
// the shell cannot tell.
std::string KnownDocuments();
// A known folder by its GUID text ("{...}"), empty when the shell cannot tell.
std::string KnownFolder(const std::string& guid);

}  // namespace velmo::desktop::win
