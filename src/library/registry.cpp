#include "library/registry.h"

#include "base/strings.h"

namespace velmo::library {
namespace {

std::string KeyOf(Hive h, View v, std::string_view path) {
  return Cat(h == Hive::LocalMachine ? "hklm|" : "hkcu|", v == View::Bits32 ? "32|" : "64|", ToLower(path));
}

std::string_view Parent(std::string_view path, std::string_view* last) {
  auto cut = path.rfind('\\');
  if (cut == std::string_view::npos) {
    *last = path;
    return {};
  }
  *last = path.substr(cut + 1);
  return path.substr(0, cut);
}

class MemoryKey final : public RegKey {
 public:
  explicit MemoryKey(std::vector<std::pair<std::string, std::string>> values) : values_(std::move(values)) {}
  Result<std::string> String(std::string_view name) const override {
    for (const auto& [k, v] : values_)
      if (ToLower(k) == ToLower(name)) return v;
    return Fail(Errc::NotFound, Cat("no value ", Quote(name)));
  }

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

}  // namespace

MemoryRegistry::Key& MemoryRegistry::make(Hive h, View v, std::string_view path) {
  auto [it, added] = keys_.try_emplace(KeyOf(h, v, path));
  if (added) {
    std::string_view last;
    std::string_view parent = Parent(path, &last);
    it->second.name = std::string(last);
    if (!parent.empty()) {
      // Map nodes stay where they are, so it survives the parent's insertion.
      make(h, v, parent).subkeys.push_back(ToLower(last));
    }
  }
  return it->second;
}

const MemoryRegistry::Key* MemoryRegistry::find(Hive h, View v, std::string_view path) const {
  auto it = keys_.find(KeyOf(h, v, path));
  return it == keys_.end() ? nullptr : &it->second;
}

void MemoryRegistry::Set(Hive h, View v, std::string_view path, std::string_view name, std::string_view value) {
  Key& k = make(h, v, path);
  for (auto& [n, val] : k.values)
    if (ToLower(n) == ToLower(name)) {
      val = std::string(value);
      return;
    }
  k.values.emplace_back(std::string(name), std::string(value));
}

void MemoryRegistry::Touch(Hive h, View v, std::string_view path) { make(h, v, path); }

void MemoryRegistry::Deny(Hive h, View v, std::string_view path) { make(h, v, path).denied = true; }

Result<std::vector<std::string>> MemoryRegistry::Subkeys(Hive h, View v, std::string_view path) const {
  const Key* k = find(h, v, path);
  if (!k || k->denied) return Fail(Errc::NotFound, Cat("no key ", Quote(path)));
  std::vector<std::string> out;
  for (const auto& lower : k->subkeys) {
    const Key* c = find(h, v, Cat(path, "\\", lower));
    out.push_back(c ? c->name : lower);
  }
  return out;
}

Result<std::unique_ptr<RegKey>> MemoryRegistry::Open(Hive h, View v, std::string_view path) const {
  const Key* k = find(h, v, path);
  if (!k || k->denied) return Fail(Errc::NotFound, Cat("no key ", Quote(path)));
  return std::unique_ptr<RegKey>(std::make_unique<MemoryKey>(k->values));
}

}  // namespace velmo::library
