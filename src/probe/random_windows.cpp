#include <windows.h>

#include "base/dll_windows.h"
#include "base/strings.h"
#include "probe/packet.h"
#include "probe/random.h"

namespace velmo::probe {

Result<std::uint64_t> RandomSession() {
  // BCryptGenRandom with the system's preferred generator (no algorithm
  // handle), bound from bcrypt.dll.
  using GenRandom = LONG(WINAPI*)(void* alg, PUCHAR buf, ULONG len, ULONG flags);
  constexpr ULONG kSystemPreferred = 0x00000002;  // BCRYPT_USE_SYSTEM_PREFERRED_RNG
  static const auto gen = velmo::win::Bind<GenRandom>(L"bcrypt.dll", "BCryptGenRandom");
  if (!gen) return Fail(Errc::Unsupported, "probe: random session: bcrypt.dll: BCryptGenRandom not found");
  std::uint8_t b[8];
  if (LONG st = gen(nullptr, b, sizeof b, kSystemPreferred); st != 0)
    return Fail(Errc::IO, Cat("probe: random session: BCryptGenRandom status ", static_cast<std::int64_t>(st)));
  return GetU64(b);
}

}  // namespace velmo::probe
