// The service's read-only answers: the edge list, the network, the game list,
// a game's rules and the forecast.
#include <algorithm>

#include "apitypes/apitypes_json.h"
#include "base/jsonx.h"
#include "connect.h"
#include "pathutil.h"
#include "rules/game.h"
#include "service.h"

namespace velmo::sim {

using json::Json;

namespace {

// The bitwise, table-free form of the CRC-32 that PNG chunks carry. It also serves as the hash
// that picks a picture's colour. An empty string gives 0, as the start value is inverted straight
// back.
std::uint32_t CRC32(std::string_view s) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (char ch : s) {
    c ^= static_cast<unsigned char>(ch);
    // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the polynomial
    // is applied only when the bit shifted out is 1.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// PNG lengths, sizes and checksums, and the Adler-32 of zlib, have the highest byte first: 1 is
// appended as 00 00 00 01.
void Be32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

// The length counts the data alone while the checksum covers type and data, which is why the two
// are joined before the CRC. IEND thus has length 0 but still a checksum over its name.
void Chunk(std::string& out, std::string_view type, std::string_view data) {
  Be32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = Cat(type, data);
  out += body;
  Be32(out, CRC32(body));
}

// A 1x1 PNG whose colour comes from the id: the image data is one filter
// byte and three colour bytes in a stored (uncompressed) deflate block.
std::string PictureOf(const std::string& id) {
  std::uint32_t h = CRC32(id);
  // The low three bytes of the hash become red, green and blue, so an id has the same colour in
  // every run.
  std::string raw = {'\0', static_cast<char>(h), static_cast<char>(h >> 8), static_cast<char>(h >> 16)};
  // The block's length field is 04 00, followed by its complement fb ff. Both must change if raw
  // stops being four bytes long.
  std::string z = {'\x78', '\x01', '\x01', '\x04', '\x00', '\xfb', '\xff'};
  z += raw;
  std::uint32_t a = 1, b = 0;  // Adler-32 of raw
  for (char ch : raw) {
    a = (a + static_cast<unsigned char>(ch)) % 65521;
    b = (b + a) % 65521;
  }
  // The checksum covers raw only, without the zlib and block headers before it. Four zero bytes
  // would give a = 1 and b = 4, written as 00 04 00 01.
  Be32(z, (b << 16) | a);
  std::string ihdr;
  Be32(ihdr, 1);
  Be32(ihdr, 1);
  // The explicit length keeps the zero bytes; without it the string would end after the second
  // byte.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  std::string out = "\x89PNG\r\n\x1a\n";
  Chunk(out, "IHDR", ihdr);
  Chunk(out, "IDAT", z);
  Chunk(out, "IEND", "");
  return out;
}

}  // namespace

std::string Service::edgeListJSON() const {
  std::vector<apitypes::EdgeInfo> list;
  // The index pairs an edge with its plan, so hidden edges are skipped inside the loop rather than
  // filtered out beforehand.
  for (std::size_t i = 0; i < sc_.Edges.size(); ++i) {
    const EdgeSpec& e = sc_.Edges[i];
    if (hidden_.contains(e.ID)) continue;
    const EdgePlan& p = plan_.Edges[i];
    list.push_back(apitypes::EdgeInfo{.ID = e.ID,
                                      .Country = e.Country,
                                      .City = e.City,
                                      .Endpoint = AddrPort(p.Public, e.Port).ToString(),
                                      .Probe = AddrPort(p.Public, e.ProbePort).ToString()});
  }
  return ToJSON(list);
}

std::string Service::networkJSON() const {
  apitypes::NetworkInfo n;
  std::set<std::string> exits;
  for (const auto& e : sc_.Edges) {
    n.Nodes.push_back(apitypes::NetworkNode{.ID = e.ID, .Country = e.Country, .City = e.City, .Edge = true, .Online = !hidden_.contains(e.ID)});
    // Edges may share an exit: two edges with the same one give three nodes and two links. An edge
    // hidden from the list stays here, marked offline.
    if (exits.insert(e.Exit).second)
      n.Nodes.push_back(apitypes::NetworkNode{.ID = e.Exit, .City = e.ExitCity, .Exit = true, .Online = true});
    // One is added to the configured delay, so a DelayMs of 0 shows as 1 ms and 20 as 21.
    n.Links.push_back(apitypes::NetworkLink{.A = e.ID, .B = e.Exit, .Ms = static_cast<double>(1 + e.DelayMs), .Up = true});
  }
  return json::Dump(json::Encode(n));
}

std::string Service::gamesJSON() const {
  Json list = Json::array();
  for (const auto& g : sc_.Games) {
    // A summary written out in the scenario replaces the one built from the game's fields.
    if (!g.Summary.empty()) {
      list.push_back(Json::parse(g.Summary.text, nullptr, false));
      continue;
    }
    apitypes::GameSummary s{.ID = g.ID, .Name = g.Name, .Kind = g.Kind, .Icon = g.Icon, .Version = g.Version};
    for (const auto& r : g.Regions) s.Regions.push_back(apitypes::RegionSummary{.ID = r.ID, .Name = r.Name});
    list.push_back(json::Encode(s));
  }
  return json::Dump(list);
}

Answer Service::gameRules(const std::string& id) {
  for (const auto& g : sc_.Games) {
    if (g.ID != id) continue;
    // Rules given in the scenario go out as their own text, without being decoded and encoded
    // again.
    if (!g.Rules.empty()) return Answer{.status = 200, .body = g.Rules.text};
    rules::Game out{.ID = g.ID, .Name = g.Name, .Kind = g.Kind, .Version = g.Version};
    for (const auto& r : g.Regions) {
      rules::Region reg{.ID = r.ID, .Name = r.Name, .CIDRs = r.Prefixes};
      // A region with programmed echo delays is pinged by UDP echo, which its
      // delayed responders answer (the kernel answers ICMP at once).
      if (!r.Servers.empty() && (r.TunnelDelayMs > 0 || r.DirectDelayMs > 0))
        reg.Probes.push_back(rules::ProbeTarget{.Address = r.Servers.front().ToString(), .Method = "udp-echo"});
      else if (!r.Servers.empty())
        reg.Probes.push_back(rules::ProbeTarget{.Address = r.Servers.front().Addr().ToString(), .Method = "icmp"});
      // Only the first server is probed, with its port for UDP echo and without it for ICMP. A
      // region without servers goes out with no probe.
      out.Regions.push_back(std::move(reg));
    }
    return Answer{.status = 200, .body = ToJSON(out)};
  }
  return ErrorAnswer(404, "unknown_game", Cat("unknown game ", Quote(id)));
}

// A game's picture: a small PNG of its own colour for the scenario's picture
// version, 404 for any other.
Answer Service::gameIcon(const std::string& id, const std::string& query) const {
  auto v = QueryValue(query, "v");
  for (const auto& g : sc_.Games) {
    // A missing version, an outdated one and a game without a picture all fall through to the 404.
    // The colour depends on the id alone, so a new version changes the request but not the image.
    if (g.ID != id || g.Icon.empty() || !v || *v != g.Icon) continue;
    return Answer{.status = 200, .body = PictureOf(id), .content_type = "image/png"};
  }
  return Answer{.status = 404, .body = "no picture", .content_type = "text/plain"};
}

Answer Service::estimate(const Request& r) {
  auto req = json::DecodeText<apitypes::EstimateRequest>(r.body);
  if (!req) return ErrorAnswer(400, "bad_request", req.error().Text());
  auto g = std::find_if(sc_.Games.begin(), sc_.Games.end(), [&](const GameSpec& x) { return x.ID == req->Game; });
  if (g == sc_.Games.end()) return ErrorAnswer(404, "unknown_game", Cat("unknown game ", Quote(req->Game)));
  apitypes::ConnectRequest pick{.Probes = req->Probes};
  // One edge is picked for the whole forecast, by the same choice as a connect that names no edge.
  // When there is none, the answer is still 200 and the regions carry the error.
  auto ei = ChooseEdge(sc_, pick, hidden_, "");
  apitypes::EstimateResponse out{.Game = g->ID};
  for (const auto& reg : g->Regions) {
    apitypes::RegionEstimate e{.Region = reg.ID, .Name = reg.Name};
    if (!ei) {
      e.Error = "no edge";
    } else {
      const EdgeSpec& edge = sc_.Edges[*ei];
      // Stays 0 when the chosen edge was not measured, so the forecast below is then 10 ms; a
      // measured 25 ms gives 35.
      double rtt = 0;
      for (const auto& p : req->Probes)
        if (p.Edge == edge.ID) rtt = p.Metrics.RTTMs;
      e.Edge = edge.ID;
      e.EdgeCity = edge.City;
      e.Exit = edge.Exit;
      e.ExitCity = edge.ExitCity;
      e.Via = routing::Metrics{.RTTMs = rtt + 10};
      e.Hops = {edge.ID, edge.Exit};
    }
    // The direct path does not depend on the edge, so it is filled in even for a region whose
    // error is "no edge".
    for (const auto& d : req->Direct)
      if (d.Game == g->ID && d.Region == reg.ID) e.Direct = d.Metrics;
    out.Regions.push_back(std::move(e));
  }
  return Answer{.status = 200, .body = json::Dump(json::Encode(out))};
}

}  // namespace velmo::sim
