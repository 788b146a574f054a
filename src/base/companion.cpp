/*
 * Looks a file name up in the companion table and turns a signature into acceptance or a
 * Permission error with a Russian message. The name is judged first, then the status, and the
 * signer only when the status is Trusted.
 */
#include "base/companion.h"

#include <cstdio>

#include "base/strings.h"

namespace velmo {

const Companion* FindCompanion(std::string_view file) {
  for (const auto& c : kCompanions)
    if (ToLower(c.file) == ToLower(file)) return &c;
  return nullptr;
}

Result<void> JudgeCompanion(std::string_view file, const Signature& sig) {
  auto refuse = [&](std::string why) {
    return Fail(Errc::Permission, Cat("файл ", file, " отклонён: ", why));
  };
  const Companion* c = FindCompanion(file);
  if (!c) return refuse("программа не загружает такой файл");
  switch (sig.status) {
    case Signature::Status::Unsigned:
      return refuse("у него нет цифровой подписи");
    case Signature::Status::Untrusted: {
      char hex[16];
      // The mask keeps eight hex digits where long is 64 bits and the code is negative; the text
      // is then 10 characters and fits hex.
      std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(sig.code) & 0xffffffffUL);
      return refuse(Cat("его подпись недействительна (", hex, ")"));
    }
    case Signature::Status::Trusted:
      break;
  }
  if (sig.signer != c->signer) return refuse(Cat("он подписан «", sig.signer, "», а не «", c->signer, "»"));
  return Ok();
}

}  // namespace velmo
