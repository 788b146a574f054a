#include "desktop/osname.h"

#include <charconv>

#include "base/strings.h"

namespace velmo::desktop {

std::string WindowsOSName(std::string product, const std::string& display, const std::string& build) {
  unsigned long number = 0;
  auto [end, ec] = std::from_chars(build.data(), build.data() + build.size(), number);
  if (ec != std::errc() || end != build.data() + build.size()) number = 0;
  constexpr std::string_view ten = "Windows 10";
  if (number >= 22000 && product.size() > ten.size() && product.starts_with(ten)) product.replace(0, ten.size(), "Windows 11");
  return Cat(product, " ", display, " (", build, ")");
}

}  // namespace velmo::desktop
