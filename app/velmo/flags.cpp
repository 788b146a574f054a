/*
 * Turns the command line into a Flags value, or into a FlagExit at the first argument that cannot
 * be accepted. One table drives both sides: ParseFlags looks each name up in it to learn what
 * value the flag takes, and Usage prints it in table order. Values go through ParseBool or
 * ParseInteger, whose empty result becomes an error text with the usage behind it. Arguments are
 * read left to right, so a repeated flag keeps its last value and an error hides whatever follows
 * it.
 */
#include "velmo/flags.h"

#include <limits>
#include <optional>

#include "base/strings.h"
#include "velmo/settings.h"

namespace velmo::startup {
namespace {

enum class Kind { Bool, Int, String };

struct Def {
  const char* name;
  Kind kind;
  const char* help;
};

// In the order the usage lists them (by name).
constexpr Def kDefs[] = {
    {"api", Kind::String, "API address"},
    {"debug", Kind::Bool, "verbose log"},
    {"portable", Kind::Bool, "run where it is, without installing"},
    {"quiet", Kind::Bool, "with --uninstall: no questions"},
    {"uninstall", Kind::Bool, "remove Velmo from this computer"},
    {"update", Kind::Bool, "install this exe over the running version"},
    {"wait", Kind::Int, "the old process to wait for: with --update, or after an update in place"},
};

// Matches the whole name, case included, so "Debug" is not found. The result points into the
// constant table and stays valid.
const Def* Find(std::string_view name) {
  for (const Def& d : kDefs)
    if (name == d.name) return &d;
  return nullptr;
}

// Other spellings, "tRUE", "yes" and the empty text among them, give nullopt, so "--debug=" is an
// error and not false.
std::optional<bool> ParseBool(std::string_view v) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

// An integer with an optional sign and the base prefixes 0x, 0o, 0b, or a
// leading 0 for octal; "_" may separate digits after a prefix.
std::optional<std::int64_t> ParseInteger(std::string_view v) {
  bool neg = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return std::nullopt;
  int base = 10;
  bool prefixed = false;
  // A lone "0" stays decimal; "017" becomes base 8 with "17" left to read, which is 15.
  if (v.size() > 1 && v[0] == '0') {
    // Setting bit 0x20 lowers a letter, so "0X10" and "0x10" read alike.
    char p = static_cast<char>(v[1] | 0x20);
    if (p == 'x') base = 16, v.remove_prefix(2), prefixed = true;
    else if (p == 'o') base = 8, v.remove_prefix(2), prefixed = true;
    else if (p == 'b') base = 2, v.remove_prefix(2), prefixed = true;
    else base = 8, v.remove_prefix(1), prefixed = true;
  }
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  // The magnitude may be one larger below zero: -9223372036854775808 fits, the same digits without
  // the sign do not.
  const std::uint64_t limit = neg ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                  : std::uint64_t(std::numeric_limits<std::int64_t>::max());
  // Starts true so that an underscore before the first digit is refused: "0x1_0" is 16, while
  // "0x_10", "0x1__0" and "0x10_" fail.
  bool lastUnderscore = true;
  for (char c : v) {
    if (c == '_') {
      if (!prefixed || lastUnderscore) return std::nullopt;
      lastUnderscore = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') d = (c | 0x20) - 'a' + 10;
    else return std::nullopt;
    // Letters are read as digits before the base is known to allow them; this refuses "12b" in
    // base 10 and "08" in base 8.
    if (d >= base) return std::nullopt;
    // Tests before multiplying, so n cannot wrap. With limit 9223372036854775807, base 10 and n
    // 922337203685477580, a last digit 7 passes and 8 fails.
    if (n > (limit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return std::nullopt;
    n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    lastUnderscore = false;
  }
  if (lastUnderscore) return std::nullopt;
  // Negated while unsigned, because the lowest value has no positive signed counterpart to negate.
  return neg ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
}

FlagExit Bad(std::string line) { return FlagExit{2, Cat(line, "\n", Usage())}; }

}  // namespace

std::string Usage() {
  std::string out = "Usage of velmo:\n";
  for (const Def& d : kDefs) {
    out += Cat("  -", d.name);
    if (d.kind == Kind::Int) out += " int";
    if (d.kind == Kind::String) out += " string";
    out += Cat("\n    \t", d.help);
    if (std::string_view(d.name) == "api") out += Cat(" (default ", Quote(kDefaultAPI), ")");
    out += "\n";
  }
  return out;
}

std::variant<Flags, FlagExit> ParseFlags(const std::vector<std::string>& args) {
  Flags f;
  f.api = kDefaultAPI;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      if (s.size() == 2) break;  // "--" ends the flags
      dashes = 2;
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Bad(Cat("bad flag syntax: ", s));
    std::string_view value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    const Def* d = Find(name);
    if (!d) {
      // Help is no table entry, so it is recognised only after the lookup fails.
      if (name == "help" || name == "h") return FlagExit{0, Usage()};
      return Bad(Cat("flag provided but not defined: -", name));
    }
    if (d->kind == Kind::Bool) {
      bool v = true;
      if (hasValue) {
        auto b = ParseBool(value);
        if (!b) return Bad(Cat("invalid boolean value ", Quote(value), " for -", name, ": parse error"));
        v = *b;
      }
      // A new boolean in the table needs a branch here, or it is accepted and then dropped.
      if (name == "uninstall") f.uninstall = v;
      else if (name == "quiet") f.quiet = v;
      else if (name == "update") f.update = v;
      else if (name == "portable") f.portable = v;
      else if (name == "debug") f.debug = v;
      continue;
    }
    if (!hasValue) {
      if (i + 1 >= args.size()) return Bad(Cat("flag needs an argument: -", name));
      // The next argument is taken even if it starts with a dash: "-wait -3" gives -3.
      value = args[++i];
    }
    if (d->kind == Kind::Int) {
      auto n = ParseInteger(value);
      if (!n) return Bad(Cat("invalid value ", Quote(value), " for flag -", name, ": parse error"));
      f.wait = *n;
    } else {
      f.api = std::string(value);
    }
  }
  return f;
}

}  // namespace velmo::startup
