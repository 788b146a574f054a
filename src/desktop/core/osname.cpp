/*
 * Builds two names for reports: the Windows product name corrected by its build number, and the
 * system and machine pair, whose machine half is fixed at compile time.
 */
#include "desktop/core/osname.h"

#include <charconv>

#include "base/strings.h"

namespace velmo::desktop {

std::string WindowsOSName(std::string product, const std::string& display, const std::string& build) {
  unsigned long number = 0;
  auto [end, ec] = std::from_chars(build.data(), build.data() + build.size(), number);
  // The end check refuses a build with anything after its digits, such as "22631a"; 0 is below
  // 22000, so the product name stays as given.
  if (ec != std::errc() || end != build.data() + build.size()) number = 0;
  constexpr std::string_view ten = "Windows 10";
  if (number >= 22000 && product.size() > ten.size() && product.starts_with(ten)) product.replace(0, ten.size(), "Windows 11");
  return Cat(product, " ", display, " (", build, ")");
}

std::string buildPlatform() {
#if defined(__x86_64__) || defined(_M_X64)
  constexpr std::string_view machine = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  constexpr std::string_view machine = "arm64";
#elif defined(__i386__) || defined(_M_IX86)
  constexpr std::string_view machine = "386";
#else
  constexpr std::string_view machine = "unknown";
#endif
  return Cat(buildOS(), "/", machine);
}

}  // namespace velmo::desktop
