#include "velmo/runtime.h"

#include <optional>
#include <vector>

#include "base/strings.h"

namespace velmo::startup {
namespace {

std::optional<std::vector<std::uint64_t>> Parts(std::string_view v) {
  if (v.empty()) return std::nullopt;
  std::vector<std::uint64_t> out;
  for (auto p : Split(v, '.')) {
    auto n = ParseUint(p);
    if (!n) return std::nullopt;
    out.push_back(*n);
  }
  return out;
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  auto pa = Parts(a), pb = Parts(b);
  if (!pa || !pb) return pa ? 1 : pb ? -1 : 0;
  for (size_t i = 0; i < std::max(pa->size(), pb->size()); ++i) {
    std::uint64_t x = i < pa->size() ? (*pa)[i] : 0, y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

bool RuntimeUsable(std::string_view version, std::string_view minimum) {
  return Parts(version).has_value() && CompareVersions(version, minimum) >= 0;
}

Result<void> CheckWebKitGTK(std::string_view version) {
  if (RuntimeUsable(version, kMinWebKitGTK)) return Ok();
  return Fail(Errc::Unsupported,
              Cat("для окна Velmo нужен WebKitGTK ", kMinWebKitGTK, " или новее, а на этом компьютере ",
                  version.empty() ? std::string("его нет") : Cat("версия ", version),
                  ". Установите пакет libwebkit2gtk-4.1-0 из репозитория системы"));
}

}  // namespace velmo::startup
