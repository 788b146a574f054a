// Which companion files, signed how, may be loaded or copied.
#include "base/companion.h"

#include <gtest/gtest.h>

namespace velmo {
namespace {

using Status = Signature::Status;

// Each row goes through JudgeCompanion and the whole message is compared, so a change to its
// wording or quotes must be made here too. The rows include a name in another case, a publisher
// that signs a different companion, a longer name that begins with the right one, and an empty
// signer, which is refused even with the status Trusted.
TEST(Companion, OnlyItsPublishersTrustedSignature) {
  struct Case {
    const char* file;
    // The Unsigned row carries a code as well, but its message leaves it out; the Untrusted row
    // shows its code in lowercase hex.
    Signature sig;
    const char* refusal;  // nullptr: taken
  } cases[] = {
      {"WebView2Loader.dll", {Status::Trusted, "Microsoft Corporation", 0}, nullptr},
      {"webview2loader.DLL", {Status::Trusted, "Microsoft Corporation", 0}, nullptr},
      {"MicrosoftEdgeWebview2Setup.exe", {Status::Trusted, "Microsoft Corporation", 0}, nullptr},
      {"wintun.dll", {Status::Trusted, "WireGuard LLC", 0}, nullptr},
      {"wintun.dll", {Status::Trusted, "Microsoft Corporation", 0},
       "файл wintun.dll отклонён: он подписан «Microsoft Corporation», а не «WireGuard LLC»"},
      {"WebView2Loader.dll", {Status::Trusted, "WireGuard LLC", 0},
       "файл WebView2Loader.dll отклонён: он подписан «WireGuard LLC», а не «Microsoft Corporation»"},
      {"WebView2Loader.dll", {Status::Trusted, "Microsoft Corporation Ltd", 0},
       "файл WebView2Loader.dll отклонён: он подписан «Microsoft Corporation Ltd», а не «Microsoft Corporation»"},
      {"WebView2Loader.dll", {Status::Trusted, "", 0},
       "файл WebView2Loader.dll отклонён: он подписан «», а не «Microsoft Corporation»"},
      {"wintun.dll", {Status::Unsigned, "", static_cast<long>(0x800B0100)},
       "файл wintun.dll отклонён: у него нет цифровой подписи"},
      {"MicrosoftEdgeWebview2Setup.exe", {Status::Untrusted, "Microsoft Corporation", static_cast<long>(0x800B0109)},
       "файл MicrosoftEdgeWebview2Setup.exe отклонён: его подпись недействительна (0x800b0109)"},
      {"version.dll", {Status::Trusted, "Microsoft Corporation", 0},
       "файл version.dll отклонён: программа не загружает такой файл"},
  };
  for (const auto& c : cases) {
    auto r = JudgeCompanion(c.file, c.sig);
    if (!c.refusal) {
      EXPECT_TRUE(r) << c.file << ": " << r.error().Text();
      continue;
    }
    // An accepted file ends the test here, before error() is called on a result that holds none.
    ASSERT_FALSE(r) << c.file << " " << c.sig.signer;
    EXPECT_EQ(r.error().Code(), Errc::Permission);
    EXPECT_EQ(r.error().Text(), c.refusal);
  }
}

}  // namespace
}  // namespace velmo
