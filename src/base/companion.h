// The files the program loads or copies that it does not carry itself (its
// companions: the window's loader, the adapter's library, the WebView2
// bootstrapper), each with the publisher that signs it, and the rule by
// which a file's signature lets it be loaded or copied. The system's
// reading of a signature (WinVerifyTrust) is base/companion_windows.h.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace velmo {

// A companion by its file name, with the name its publisher signs as (the
// signing certificate's subject).
struct Companion {
  std::string_view file;
  std::string_view signer;
};
inline constexpr Companion kCompanions[] = {
    {"WebView2Loader.dll", "Microsoft Corporation"},
    {"MicrosoftEdgeWebview2Setup.exe", "Microsoft Corporation"},
    {"wintun.dll", "WireGuard LLC"},
};

// A file's Authenticode signature as the system found it.
struct Signature {
  enum class Status { Trusted, Unsigned, Untrusted };
  Status status = Status::Unsigned;
  std::string signer;  // the signing certificate's subject, when Trusted
  long code = 0;       // the system's answer, when not Trusted
};

// The companion of that file name (any case); nullptr for any other name.
const Companion* FindCompanion(std::string_view file);

// Whether the file named file, with this signature, may be loaded or copied:
// only a companion, only with a signature the system trusts, only by its
// publisher (the subject compared exactly). A refusal is Errc::Permission
// and names the file.
Result<void> JudgeCompanion(std::string_view file, const Signature& sig);

}  // namespace velmo
