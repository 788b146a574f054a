#include "library/vdf.h"

#include "base/strings.h"

namespace velmo::library {
namespace {

bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool White(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

struct Token {
  enum Kind { End, Open, Close, String } kind = End;
  std::string text;
  std::size_t end = 0;  // offset just past the token
};

// The text, its length and the current offset.
struct vdfParser {
  std::string_view s;
  std::size_t n = 0;
  std::size_t i = 0;

  // The next token; an error only for an unterminated quoted string.
  Result<Token> token() {
    for (;;) {
      while (i < n && White(s[i])) ++i;
      if (i + 1 < n && s[i] == '/' && s[i + 1] == '/') {
        while (i < n && s[i] != '\n') ++i;
        continue;
      }
      break;
    }
    if (i >= n) return Token{Token::End, {}, i};
    char c = s[i];
    if (c == '{' || c == '}') {
      ++i;
      return Token{c == '{' ? Token::Open : Token::Close, std::string(1, c), i};
    }
    Token t{Token::String, {}, 0};
    if (c == '"') {
      ++i;
      for (;;) {
        if (i >= n) return Fail(Errc::Invalid, "unterminated string");
        char d = s[i++];
        if (d == '"') break;
        if (d == '\\' && i < n) {
          char e = s[i++];
          t.text.push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e);
          continue;
        }
        t.text.push_back(d);
      }
    } else {
      std::size_t from = i;
      while (i < n && !White(s[i]) && s[i] != '{' && s[i] != '}' && s[i] != '"') ++i;
      t.text.assign(s.substr(from, i - from));
    }
    t.end = i;
    return t;
  }

  // Pairs up to the closing brace (nested) or the end of the text (top).
  Result<void> block(vdf& into, int depth) {
    const bool nested = depth > 0;
    for (;;) {
      auto k = token();
      if (!k) return Fail(k.error());
      if (k->kind == Token::End) {
        if (nested) return Fail(Errc::Invalid, "unexpected end of input");
        return Ok();
      }
      if (k->kind == Token::Close && nested) return Ok();
      if (k->kind != Token::String)
        return Fail(Errc::Invalid, Cat("unexpected ", Quote(k->text), " at offset ", k->end));
      auto v = token();
      if (!v) return Fail(v.error());
      switch (v->kind) {
        case Token::End:
          return Fail(Errc::Invalid, Cat("key ", Quote(k->text), " has no value"));
        case Token::Close:
          return Fail(Errc::Invalid, Cat("unexpected ", Quote(v->text), " after key ", Quote(k->text)));
        case Token::String:
          into.kids.push_back(vdf{std::move(k->text), std::move(v->text), {}});
          break;
        case Token::Open: {
          if (depth + 1 > kMaxVDFDepth)
            return Fail(Errc::Invalid, Cat("nesting deeper than ", kMaxVDFDepth, " levels at offset ", v->end));
          into.kids.push_back(vdf{std::move(k->text), {}, {}});
          if (auto r = block(into.kids.back(), depth + 1); !r) return r;
          break;
        }
      }
    }
  }
};

const std::vector<vdf> kNoKids;

}  // namespace

const vdf* vdf::child(std::string_view k) const {
  for (const auto& c : kids)
    if (SameKey(c.key, k)) return &c;
  return nullptr;
}

const std::vector<vdf>& vdf::children(std::string_view k) const {
  const vdf* c = child(k);
  return c ? c->kids : kNoKids;
}

std::string_view vdf::str(std::string_view k) const {
  const vdf* c = child(k);
  return c ? std::string_view(c->val) : std::string_view();
}

std::string_view str(const vdf* n, std::string_view key) { return n ? n->str(key) : std::string_view(); }

Result<vdf> parseVDF(std::string_view text) {
  if (text.size() > kMaxVDFSize) return Fail(Errc::Invalid, Cat("text of ", text.size(), " bytes is too large"));
  vdfParser p{text, text.size(), 0};
  vdf root;
  if (auto r = p.block(root, 0); !r) return Fail(r.error());
  return root;
}

}  // namespace velmo::library
