// What the registry sources read: subkey names and string values of keys,
// in the 32-bit or 64-bit view. The Windows adapter stands behind this; tests
// use MemoryRegistry.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace velmo::library {

enum class Hive { LocalMachine, CurrentUser };
enum class View { Bits32, Bits64 };

// An open key.
class RegKey {
 public:
  virtual ~RegKey() = default;
  // A string value; an error when it is missing or not a string.
  virtual Result<std::string> String(std::string_view name) const = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // The names of the subkeys of path, in the registry's order; an error when
  // the key cannot be opened for listing.
  virtual Result<std::vector<std::string>> Subkeys(Hive h, View v, std::string_view path) const = 0;
  virtual Result<std::unique_ptr<RegKey>> Open(Hive h, View v, std::string_view path) const = 0;
};

// A registry in memory. Paths are compared without regard to case, as the
// registry does; subkeys list in the order they were first set.
class MemoryRegistry final : public Registry {
 public:
  // Sets a string value (and makes the key and its parents exist).
  void Set(Hive h, View v, std::string_view path, std::string_view name, std::string_view value);
  // Makes a key exist without values.
  void Touch(Hive h, View v, std::string_view path);
  // Opening this key fails from now on (listing its parent still shows it).
  void Deny(Hive h, View v, std::string_view path);

  Result<std::vector<std::string>> Subkeys(Hive h, View v, std::string_view path) const override;
  Result<std::unique_ptr<RegKey>> Open(Hive h, View v, std::string_view path) const override;

 private:
  struct Key {
    std::string name;                                          // as first spelled
    std::vector<std::string> subkeys;                          // lower-cased, in order
    std::vector<std::pair<std::string, std::string>> values;  // name, value
    bool denied = false;
  };
  Key& make(Hive h, View v, std::string_view path);
  const Key* find(Hive h, View v, std::string_view path) const;
  std::map<std::string, Key> keys_;  // by "hive|view|lower-cased path"
};

// The system's registry (Windows; registry_windows.cpp), alive for the
// process's life.
const Registry& SystemRegistry();

}  // namespace velmo::library
