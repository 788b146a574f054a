#include "shell/wire.h"

#include "base/jsonx.h"
#include "base/strings.h"

namespace velmo::shell {

Result<std::string> Msg::Str(std::string_view key) const {
  auto it = str.find(key);
  if (it == str.end()) return Fail(Errc::Invalid, Cat(t, " without ", key));
  return it->second;
}

Result<std::int64_t> Msg::Num(std::string_view key) const {
  auto it = num.find(key);
  if (it == num.end()) return Fail(Errc::Invalid, Cat(t, " without ", key));
  return it->second;
}

std::string Encode(const Msg& m) {
  json::Json j = json::Json::object();
  j["t"] = m.t;
  for (const auto& [k, v] : m.str) j[k] = v;
  for (const auto& [k, v] : m.num) j[k] = v;
  if (!m.list.empty()) j["list"] = m.list;
  if (!m.pairs.empty()) {
    json::Json p = json::Json::array();
    for (const auto& [k, v] : m.pairs) p.push_back(json::Json::array({k, v}));
    j["pairs"] = std::move(p);
  }
  // Text that is not UTF-8 is replaced, never a reason to throw.
  return j.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

Result<Msg> Decode(std::string_view body) {
  auto bad = [](std::string_view why) { return Fail(Errc::Invalid, Cat("malformed message: ", why)); };
  if (json::TooDeep(body)) return bad("nested too deep");
  json::Json j = json::Json::parse(body, nullptr, false);
  if (j.is_discarded()) return bad("not JSON");
  if (!j.is_object()) return bad("not an object");
  Msg m;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    const json::Json& v = it.value();
    if (k == "t") {
      if (!v.is_string()) return bad("a kind that is not text");
      m.t = v.get<std::string>();
    } else if (k == "list") {
      if (!v.is_array()) return bad("a list that is not one");
      for (const auto& e : v) {
        if (!e.is_string()) return bad("a list of more than text");
        m.list.push_back(e.get<std::string>());
      }
    } else if (k == "pairs") {
      if (!v.is_array()) return bad("pairs that are not a list");
      for (const auto& e : v) {
        if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_string()) return bad("a pair that is not one");
        m.pairs.emplace_back(e[0].get<std::string>(), e[1].get<std::string>());
      }
    } else if (v.is_string()) {
      m.str[k] = v.get<std::string>();
    } else if (v.is_number_integer()) {
      m.num[k] = v.get<std::int64_t>();
    } else {
      return bad(Cat("member ", Quote(k), " of another type"));
    }
  }
  if (m.t.empty()) return bad("no kind");
  return m;
}

std::string Frame(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out;
  out.reserve(kFrameHeader + body.size());
  for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((n >> shift) & 0xff));
  out.append(body);
  return out;
}

Result<std::size_t> BodyLength(std::string_view header, std::size_t limit) {
  if (header.size() != kFrameHeader) return Fail(Errc::Invalid, "malformed message: a header cut short");
  std::size_t n = 0;
  for (char c : header) n = (n << 8) | static_cast<unsigned char>(c);
  if (n > limit) return Fail(Errc::Invalid, Cat("malformed message: ", n, " bytes, more than ", limit));
  return n;
}

}  // namespace velmo::shell
