#include "library/vdf.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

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

bool EndsBare(char c) { return White(c) || c == '{' || c == '}' || c == '"'; }

struct Token {
  enum Kind { End, Open, Close, String, Unterminated } kind = End;
  std::string_view text;  // a quoted string's bytes as written, or decoded (see token)
  std::size_t end = 0;    // offset just past the token
  bool quoted = false;
};

// A quoted string's bytes as written, decoded: a backslash takes the next
// byte literally, "\n" and "\t" give a line feed and a tab, and a backslash
// that is the last byte stands for itself.
std::size_t Decode(const char* in, std::size_t n, char* out) {
  std::size_t w = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char d = in[i];
    if (d == '\\' && i + 1 < n) {
      char e = in[++i];
      d = e == 'n' ? '\n' : e == 't' ? '\t' : e;
    }
    out[w++] = d;
  }
  return w;
}

std::string Decoded(const Token& t) {
  if (!t.quoted) return std::string(t.text);
  std::string out(t.text.size(), '\0');
  out.resize(Decode(t.text.data(), t.text.size(), out.data()));
  return out;
}

// The text, its length and the current offset. It is read twice: the first
// pass checks the grammar and counts each block's pairs, the second builds
// the tree and decodes each quoted string over its own bytes (the decoded
// form never outgrows them), so the views handed out point into the
// document's copy and nothing not yet read is overwritten.
struct vdfParser {
  char* s = nullptr;
  std::size_t n = 0;
  std::size_t i = 0;

  // The next token. With decode, a quoted string's text is its decoded form.
  template <bool decode>
  Token token() {
    for (;;) {
      while (i < n && White(s[i])) ++i;
      if (i + 1 < n && s[i] == '/' && s[i + 1] == '/') {
        const void* lf = std::memchr(s + i, '\n', n - i);
        i = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - s) : n;
        continue;
      }
      break;
    }
    if (i >= n) return Token{Token::End, {}, i};
    char c = s[i];
    if (c == '{' || c == '}') {
      ++i;
      return Token{c == '{' ? Token::Open : Token::Close, std::string_view(s + i - 1, 1), i};
    }
    if (c == '"') {
      const std::size_t from = ++i;
      bool escaped = false;
      for (;;) {
        if (i >= n) return Token{Token::Unterminated, {}, i};
        char d = s[i++];
        if (d == '"') break;
        if (d == '\\' && i < n) {
          ++i;
          escaped = true;
        }
      }
      std::size_t len = i - 1 - from;
      if (decode && escaped) len = Decode(s + from, len, s + from);
      return Token{Token::String, std::string_view(s + from, len), i, true};
    }
    const std::size_t from = i;
    while (i < n && !EndsBare(s[i])) ++i;
    return Token{Token::String, std::string_view(s + from, i - from), i};
  }
};

// The first pass: the grammar's errors, and the number of pairs of the top
// level and of each block in the order the blocks open.
Result<std::vector<std::uint32_t>> Count(vdfParser p) {
  std::vector<std::uint32_t> counts{0};
  std::vector<std::size_t> open;  // indexes into counts of the open blocks
  for (;;) {
    Token k = p.token<false>();
    if (k.kind == Token::Unterminated) return Fail(Errc::Invalid, "unterminated string");
    if (k.kind == Token::End) {
      if (!open.empty()) return Fail(Errc::Invalid, "unexpected end of input");
      return counts;
    }
    if (k.kind == Token::Close && !open.empty()) {
      open.pop_back();
      continue;
    }
    if (k.kind != Token::String)
      return Fail(Errc::Invalid, Cat("unexpected ", Quote(k.text), " at offset ", k.end));
    Token v = p.token<false>();
    switch (v.kind) {
      case Token::Unterminated:
        return Fail(Errc::Invalid, "unterminated string");
      case Token::End:
        return Fail(Errc::Invalid, Cat("key ", Quote(Decoded(k)), " has no value"));
      case Token::Close:
        return Fail(Errc::Invalid, Cat("unexpected ", Quote(v.text), " after key ", Quote(Decoded(k))));
      case Token::String:
        ++counts[open.empty() ? 0 : open.back()];
        break;
      case Token::Open:
        if (open.size() + 1 > static_cast<std::size_t>(kMaxVDFDepth))
          return Fail(Errc::Invalid, Cat("nesting deeper than ", kMaxVDFDepth, " levels at offset ", v.end));
        ++counts[open.empty() ? 0 : open.back()];
        open.push_back(counts.size());
        counts.push_back(0);
        break;
    }
  }
}

}  // namespace

const vdf* vdf::child(std::string_view k) const {
  for (const auto& c : kids)
    if (SameKey(c.key, k)) return &c;
  return nullptr;
}

std::span<const vdf> vdf::children(std::string_view k) const {
  const vdf* c = child(k);
  return c ? c->kids : std::span<const vdf>();
}

std::string_view vdf::str(std::string_view k) const {
  const vdf* c = child(k);
  return c ? c->val : std::string_view();
}

std::string_view str(const vdf* n, std::string_view key) { return n ? n->str(key) : std::string_view(); }

// The whole text is one block without braces. Knowing every block's number
// of pairs from the first pass, the second gives each block its run of the
// node array as it opens and writes every pair once, in its place: so every
// block's children lie side by side and nothing moves.
Result<VDF> parseVDF(std::string_view text) {
  if (text.size() > kMaxVDFSize) return Fail(Errc::Invalid, Cat("text of ", text.size(), " bytes is too large"));
  VDF doc;
  doc.text_ = std::make_unique_for_overwrite<char[]>(text.size() + 1);
  if (!text.empty()) std::memcpy(doc.text_.get(), text.data(), text.size());
  vdfParser p{doc.text_.get(), text.size(), 0};
  auto counts = Count(p);
  if (!counts) return Fail(counts.error());

  std::size_t total = 0;
  for (auto c : *counts) total += c;
  // Storage for every node, each made once, in its slot, as its pair is read
  // (every slot is some pair's: the counts add up to the pairs).
  static_assert(std::is_trivially_destructible_v<vdf>);
  if (total) doc.nodes_.reset(static_cast<vdf*>(::operator new(total * sizeof(vdf))));
  vdf* nodes = doc.nodes_.get();
  std::vector<std::size_t> open;  // per open run: the slot of its next pair
  open.reserve(static_cast<std::size_t>(kMaxVDFDepth) + 1);
  std::size_t alloc = (*counts)[0], block = 1;
  doc.kids = std::span<const vdf>(nodes, (*counts)[0]);
  open.push_back(0);
  // The first pass found no error: the tokens come as the grammar says.
  for (;;) {
    Token k = p.token<true>();
    if (k.kind == Token::End) break;
    if (k.kind == Token::Close) {
      open.pop_back();
      continue;
    }
    Token v = p.token<true>();
    vdf* at = nodes + open.back()++;
    if (v.kind == Token::String) {
      std::construct_at(at, vdf{k.text, v.text, {}});
      continue;
    }
    const std::uint32_t n = (*counts)[block++];
    std::construct_at(at, vdf{k.text, {}, std::span<const vdf>(nodes + alloc, n)});
    open.push_back(alloc);
    alloc += n;
  }
  return doc;
}

Result<std::shared_ptr<const VDF>> VDFCache::Parse(const std::string& path, std::string text) {
  {
    std::lock_guard lk(mu_);
    if (auto it = files_.find(path); it != files_.end() && it->second.text == text) {
      it->second.used = true;
      return it->second.tree;
    }
  }
  auto tree = parseVDF(text);
  if (!tree) return Fail(tree.error());
  auto shared = std::make_shared<const VDF>(std::move(*tree));
  std::lock_guard lk(mu_);
  files_[path] = Entry{std::move(text), shared, true};
  return shared;
}

void VDFCache::Sweep() {
  std::lock_guard lk(mu_);
  std::erase_if(files_, [](const auto& kv) { return !kv.second.used; });
  for (auto& [path, e] : files_) e.used = false;
}

std::size_t VDFCache::Size() const {
  std::lock_guard lk(mu_);
  return files_.size();
}

}  // namespace velmo::library
