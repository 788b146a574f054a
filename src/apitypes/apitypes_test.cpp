#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "apitypes/apitypes.h"
#include "base/json.h"

namespace velmo::apitypes {
namespace {

// A fully populated document in the form the writer produces must read back
// to a record that writes the very same text: keys, order and omit rules of
// reading and writing agree.
template <class T>
T RoundTrip(const std::string& doc) {
  auto r = FromJSON<T>(doc);
  EXPECT_TRUE(r) << r.error().Text() << "\n" << doc;
  if (!r) return T{};
  EXPECT_EQ(ToJSON(*r), doc);
  return *r;
}

const std::string kConnectResponse =
    R"({"session_id":"s-1","mode":"game","tunnel":{"address":"10.77.0.5/16","mtu":1380,"gateway":"10.77.0.1",)"
    R"("probe_port":9100,"peer":{"public_key":"AAAA","endpoint":"203.0.113.7:51820","persistent_keepalive":25,)"
    R"("alt_port":443},"obfuscation":{"jc":4,"jmin":40,"jmax":70,"s1":15,"s2":20,"h1":"5","h2":"6","h3":"7",)"
    R"("h4":"8","i1":"<t>"},"antiloss":{"delay_ms":0},"relay":{"node":"r1","city":"Riga","provider":"p",)"
    R"("endpoint":"[2001:db8::1]:51820"},"priority":true},"allowed_ips":["198.51.100.0/24","2001:db8::/48"],)"
    R"("route":{"edge":"e1","exit":"x1","primary":{"hops":["e1","x1"],"cost":1.5},"backup":{"hops":null,"cost":0}},)"
    R"("apps":[{"game":"g","name":"Game","region":"eu","exit":"x1","path":{"hops":["e1","x1"],"cost":2.3},)"
    R"("allowed_ips":["198.51.100.0/24"]}],"rules_version":7})";

const std::string kMatchReport =
    R"({"app_version":"1.13.1","game":"g","region":"eu","edge":"e1","exit":"x1","direct":true,"duration_s":1800,)"
    R"("via":{"samples":1800,"median_ms":31.5,"p95_ms":40.1,"jitter_ms":1.2,"spikes":3,"loss_pct":0.1},)"
    R"("isp":{"samples":1790,"median_ms":45,"p95_ms":80,"jitter_ms":6,"spikes":20,"loss_pct":2.5},)"
    R"("home":{"link":"wifi","router":true,"ping":{"samples":10,"median_ms":2,"p95_ms":9,"jitter_ms":1,)"
    R"("spikes":1,"loss_pct":0},"spiky":false,"wifi":{"band":"5","signal":80,"rssi":-55,"rx_mbps":866.7,)"
    R"("phy":"ac","alt5":true,"same_channel":2,"game_mode":true,"priority":true}},)"
    R"("copies":18446744073709551615,"saved":12,"failovers":1,"background":{"down_mbps":12.3,"up_mbps":0.4,)"
    R"("seconds":40,"apps":["steam.exe"],"throttled":true},"relay":{"node":"r1","copies":5,"first":4,"only":1,)"
    R"("packets":18446744073709551614}})";

TEST(Records, RoundTripKeysAndOrder) {
  auto cr = RoundTrip<ConnectResponse>(kConnectResponse);
  EXPECT_EQ(cr.Tunnel.Address.ToString(), "10.77.0.5/16");  // host bits kept
  EXPECT_EQ(cr.Tunnel.Peer.Endpoint.Port(), 51820);
  EXPECT_EQ(cr.Tunnel.Peer.AltPort, 443);
  EXPECT_EQ(cr.Tunnel.Obfuscation.Jc, 4);
  ASSERT_TRUE(cr.Tunnel.Antiloss);
  EXPECT_EQ(cr.Tunnel.Antiloss->DelayMs, 0);
  ASSERT_TRUE(cr.Tunnel.Relay);
  EXPECT_TRUE(cr.Tunnel.Relay->Endpoint.Addr().Is6());
  EXPECT_TRUE(cr.Route.Primary.Valid());
  ASSERT_EQ(cr.Apps.size(), 1u);
  EXPECT_EQ(cr.Apps[0].Path.Cost, 2.3);

  auto mr = RoundTrip<MatchReport>(kMatchReport);
  EXPECT_EQ(mr.Copies, UINT64_MAX);
  ASSERT_TRUE(mr.Relay);
  EXPECT_EQ(mr.Relay->Packets, UINT64_MAX - 1);
  ASSERT_TRUE(mr.Home && mr.Home->WiFi);
  EXPECT_EQ(mr.Home->WiFi->RSSI, -55);

  RoundTrip<ConnectRequest>(
      R"({"mode":"game","game":"g","region":"eu","apps":[{"game":"programs","region":"split"},)"
      R"({"game":"discord","exit_city":"Amsterdam"}],"edge":"e1","exit":"x1","probes":[{"edge":"e1","rtt_ms":12.5,)"
      R"("jitter_ms":0.5,"loss_pct":0,"p95_ms":14}],"exclude_edges":["e2"],"direct":[{"game":"g","region":"eu",)"
      R"("rtt_ms":40,"jitter_ms":2,"loss_pct":4}],"refresh":true,"keep":[{"game":"g","region":"eu"}],)"
      R"("hold":true,"split":true,"exit_city":"Amsterdam"})");
  auto est = RoundTrip<EstimateResponse>(
      R"({"game":"g","regions":[{"region":"eu","name":"Europe","edge":"e1","edge_city":"Riga","exit":"x1",)"
      R"("exit_city":"Frankfurt","via":{"rtt_ms":30,"jitter_ms":1,"loss_pct":0},"hops":["e1","x1"],)"
      R"("links":[{"rtt_ms":10,"jitter_ms":0.5,"loss_pct":0}],"direct":{"rtt_ms":0,"jitter_ms":0,)"
      R"("loss_pct":0},"transit":{"region":"ru","name":"Russia","backbone_ms":12.5,"ms":42.5},"error":"none"},)"
      R"({"region":"us","name":"US","via":{"rtt_ms":0,"jitter_ms":0,"loss_pct":0}}]})");
  ASSERT_EQ(est.Regions.size(), 2u);
  EXPECT_TRUE(est.Regions[0].Direct);  // present though all zero
  EXPECT_FALSE(est.Regions[1].Direct);
  RoundTrip<EstimateRequest>(
      R"({"game":"g","probes":[{"edge":"e1","rtt_ms":1,"jitter_ms":0,"loss_pct":0}],)"
      R"("direct":[{"game":"g","region":"eu","rtt_ms":2,"jitter_ms":0,"loss_pct":0}]})");
  RoundTrip<LearnResponse>(
      R"({"game":"g","name":"Game","region":"eu","prefixes":["198.51.100.0/24"],"ready":true,)"
      R"("exits":[{"exit":"x1","city":"Frankfurt","measured":true,"rtt_ms":20,"jitter_ms":1,"loss_pct":0,)"
      R"("p95_ms":25}],"best":"x1","added":[{"prefix":"198.51.100.0/24","city":"Frankfurt","provider":"p"}],)"
      R"("waiting":3})");
  RoundTrip<LearnRequest>(
      R"({"name":"Game","process":"game.exe","kind":"game","game":"g","targets":[{"addr":"198.51.100.9:27015",)"
      R"("proto":"udp"},{"addr":"[2001:db8::9]:443","proto":"tcp"}],"live":true})");
  RoundTrip<GameSummary>(
      R"({"id":"g","name":"Game","aliases":["G"],"kind":"game","stores":{"steam":["730"]},)"
      R"("processes":{"learned":["g2.exe"],"windows":["g.exe"]},"launcher":"steam","genres":["fps"],)"
      R"("learned":true,"whole":true,"catalog":true,"icon":"3","version":9,"regions":[{"id":"eu","name":"Europe"}]})");
  RoundTrip<LoginResponse>(
      R"({"token":"t","account":{"email":"a@b.c","devices":[{"id":"d1","name":"PC","created":"2024-01-01T00:00:00Z",)"
      R"("connected":true}],"staff":"admin"},"device":{"device_id":"d1","token":"dt","address":"10.77.0.5"}})");
  RoundTrip<LoginRequest>(R"({"email":"a@b.c","code":"123456","public_key":"AAAA","device_name":"PC"})");
  RoundTrip<CodeStatus>(R"({"status":"refused","message":"m","mailbox":true})");
  RoundTrip<RegisterRequest>(R"({"public_key":"AAAA","name":"PC"})");
  RoundTrip<NetworkInfo>(
      R"({"nodes":[{"id":"e1","country":"LV","city":"Riga","provider":"p","edge":true,"exit":false,"online":true}],)"
      R"("links":[{"a":"e1","b":"x1","ms":9.5,"up":true}]})");
  RoundTrip<ScoutReport>(
      R"({"edges":[{"edge":"e1","rtt_ms":1,"jitter_ms":0,"loss_pct":0}],)"
      R"("candidates":[{"id":"c1","rtt_ms":2,"jitter_ms":0,"loss_pct":50}]})");
  RoundTrip<std::vector<EdgeInfo>>(
      R"([{"id":"e1","country":"LV","city":"Riga","endpoint":"edge1.example.net:51820","probe":"edge1.example.net:9100"}])");
  RoundTrip<std::vector<ScoutTarget>>(R"([{"id":"c1","address":"2001:db8::5"}])");
  RoundTrip<ReportRequest>(R"({"app_version":"1.13.1","os":"Windows 11","note":"lag","log":"a\nb","data":{"k":[1,null]}})");
  RoundTrip<ClientConfig>(R"({"modes":{"game":true,"split":false},"rules_version":3,"probe_port":9100,"mtu":1380})");
}

TEST(Records, EmptyRecordsAndOmitRules) {
  TunnelParams copies;
  copies.Antiloss = AntilossParams{};
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"bare connect request", ToJSON(ConnectRequest{}), R"({"mode":""})"},
      {"learn request without targets", ToJSON(LearnRequest{.Process = "g.exe"}), R"({"process":"g.exe","targets":null})"},
      {"empty scout report", ToJSON(ScoutReport{}), R"({"edges":null,"candidates":null})"},
      {"scout report of no answering target", ToJSON(ScoutReport{.Candidates = std::vector<ScoutProbe>{}}),
       R"({"edges":null,"candidates":[]})"},
      {"error body without error", ToJSON(ErrorBody{}), R"({"error":null})"},
      {"status never written", ToJSON(Error{401, "unauthorized", "no"}), R"({"code":"unauthorized","message":"no"})"},
      {"plain tunnel", ToJSON(TunnelParams{}),
       R"({"address":"","mtu":0,"gateway":"","probe_port":0,"peer":{"public_key":"","endpoint":"",)"
       R"("persistent_keepalive":0}})"},
      {"copies with delay 0", ToJSON(copies),
       R"({"address":"","mtu":0,"gateway":"","probe_port":0,"peer":{"public_key":"","endpoint":"",)"
       R"("persistent_keepalive":0},"antiloss":{"delay_ms":0}})"},
      {"app target", ToJSON(AppTarget{"programs", "split", ""}), R"({"game":"programs","region":"split"})"},
      {"login response", ToJSON(LoginResponse{}), R"({"account":{"email":""}})"},
      {"game summary", ToJSON(GameSummary{}), R"({"id":"","name":"","kind":"","version":0,"regions":null})"},
      {"learn response", ToJSON(LearnResponse{}),
       R"({"game":"","name":"","region":"","prefixes":null,"ready":false,"exits":null})"},
      {"region estimate", ToJSON(RegionEstimate{}),
       R"({"region":"","name":"","via":{"rtt_ms":0,"jitter_ms":0,"loss_pct":0}})"},
      {"wifi report", ToJSON(WiFiReport{}), "{}"},
      {"background report", ToJSON(BackgroundReport{}), R"({"down_mbps":0,"up_mbps":0,"seconds":0})"},
      {"match report", ToJSON(MatchReport{}),
       R"({"app_version":"","game":"","region":"","edge":"","exit":"","direct":false,"duration_s":0,)"
       R"("via":{"samples":0,"median_ms":0,"p95_ms":0,"jitter_ms":0,"spikes":0,"loss_pct":0},)"
       R"("isp":{"samples":0,"median_ms":0,"p95_ms":0,"jitter_ms":0,"spikes":0,"loss_pct":0},)"
       R"("copies":0,"saved":0,"failovers":0})"},
      {"report request", ToJSON(ReportRequest{}), R"({"app_version":"","os":"","log":""})"},
      {"scout target", ToJSON(ScoutTarget{}), R"({"id":"","address":""})"},
      {"network", ToJSON(NetworkInfo{}), R"({"nodes":null,"links":null})"},
      {"code status", ToJSON(CodeStatus{}), R"({"status":""})"},
      {"account", ToJSON(AccountInfo{}), R"({"email":""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Records, DecodeTable) {
  using Check = std::function<void(const ConnectResponse&)>;
  struct Case {
    const char* doc;
    Check check;  // nullptr: must fail
  } cases[] = {
      {"null", [](const ConnectResponse& r) { EXPECT_EQ(r, ConnectResponse{}); }},
      {"{}",
       [](const ConnectResponse& r) {
         EXPECT_FALSE(r.Tunnel.Obfuscation.Enabled());
         EXPECT_FALSE(r.Tunnel.Antiloss);
         EXPECT_FALSE(r.Tunnel.Relay);
       }},
      {R"({"tunnel":{"antiloss":{}}})",
       [](const ConnectResponse& r) {
         ASSERT_TRUE(r.Tunnel.Antiloss);
         EXPECT_EQ(r.Tunnel.Antiloss->DelayMs, 0);
       }},
      {R"({"tunnel":{"antiloss":null,"relay":null,"obfuscation":null}})",
       [](const ConnectResponse& r) { EXPECT_EQ(r, ConnectResponse{}); }},
      {R"({"tunnel":{"obfuscation":{}}})", [](const ConnectResponse& r) { EXPECT_FALSE(r.Tunnel.Obfuscation.Enabled()); }},
      {R"({"x":{"deep":[1,{"y":null}]},"tunnel":{"peer":{"z":true},"gateway":""},"apps":[{"q":1}]})",
       [](const ConnectResponse& r) {
         EXPECT_FALSE(r.Tunnel.Gateway.IsValid());
         ASSERT_EQ(r.Apps.size(), 1u);
         EXPECT_EQ(r.Apps[0], AppRoute{});
       }},
      {R"({"tunnel":{"mtu":1380,"probe_port":65535},"rules_version":-3})",
       [](const ConnectResponse& r) {
         EXPECT_EQ(r.Tunnel.MTU, 1380);
         EXPECT_EQ(r.Tunnel.ProbePort, 65535);
         EXPECT_EQ(r.RulesVersion, -3);
       }},
      {R"({"tunnel":{"mtu":"1380"}})", nullptr},
      {R"({"tunnel":{"mtu":1380.5}})", nullptr},
      {R"({"tunnel":{"probe_port":65536}})", nullptr},
      {R"({"tunnel":{"probe_port":-1}})", nullptr},
      {R"({"tunnel":{"gateway":"10.77.0"}})", nullptr},
      {R"({"tunnel":{"address":"10.77.0.5"}})", nullptr},
      {R"({"tunnel":{"peer":{"endpoint":"edge1.example.net:51820"}}})", nullptr},
      {R"({"tunnel":{"priority":"yes"}})", nullptr},
      {R"({"tunnel":{"antiloss":{"delay_ms":"5"}}})", nullptr},
      {R"({"tunnel":{"antiloss":[]}})", nullptr},
      {R"({"tunnel":{"obfuscation":{"jc":"3"}}})", nullptr},
      {R"({"allowed_ips":"10.0.0.0/8"})", nullptr},
      {R"({"allowed_ips":[5]})", nullptr},
      {R"({"route":[]})", nullptr},
      {R"({"apps":{}})", nullptr},
      {R"({"session_id":1})", nullptr},
      {"[]", nullptr},
      {R"("text")", nullptr},
      {R"({"session_id":"s")", nullptr},
      {"", nullptr},
      {"{\"session_id\":\"\xff\"}", nullptr},
  };
  for (const auto& c : cases) {
    auto r = FromJSON<ConnectResponse>(c.doc);
    if (!c.check) {
      ASSERT_FALSE(r) << c.doc;
      EXPECT_EQ(r.error().Code(), Errc::Invalid) << c.doc;
      continue;
    }
    ASSERT_TRUE(r) << c.doc << ": " << r.error().Text();
    c.check(*r);
  }
}

TEST(Records, NumbersExact) {
  for (const char* bad : {R"({"copies":18446744073709551616})", R"({"copies":-1})", R"({"copies":1.5})",
                          R"({"saved":"1"})", R"({"relay":{"first":-2}})", R"({"duration_s":9223372036854775808})"})
    EXPECT_FALSE(FromJSON<MatchReport>(bad)) << bad;
  auto m = FromJSON<MatchReport>(R"({"duration_s":-9223372036854775808,"via":{"median_ms":7}})");
  ASSERT_TRUE(m) << m.error().Text();
  EXPECT_EQ(m->DurationS, INT64_MIN);
  EXPECT_EQ(m->Via.MedianMs, 7);

  // Reals are written in their shortest round-trip form and read back exactly.
  for (double v : {2.3, 0.1, 0.30000000000000004, 1e-7, 123456.789, 1.0 / 3, 1e300}) {
    EdgeProbe p{"e", {v, 0, 0, 0}};
    std::string text = ToJSON(p);
    auto back = FromJSON<EdgeProbe>(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->Metrics.RTTMs, v) << text;
  }
  EXPECT_EQ(ToJSON(EdgeProbe{"e", {2.3, 0.1, 0.5, 0}}), R"({"edge":"e","rtt_ms":2.3,"jitter_ms":0.1,"loss_pct":0.5})");
}

TEST(PingStats, SteadyAndSpikeMargin) {
  struct Case {
    double median, p95;
    bool steady;
  } cases[] = {
      {0, 0, false},    {0, 5, false},      {-1, -1, false},   {40, 49.9, true}, {40, 50, false},
      {100, 119.9, true}, {100, 120, false}, {40, 10, true},    {1, 10.9, true},  {1, 11, false},
  };
  for (const auto& c : cases) {
    PingStats s;
    s.MedianMs = c.median;
    s.P95Ms = c.p95;
    s.LossPct = 50;  // loss never counts here
    s.Spikes = 99;
    EXPECT_EQ(s.Steady(), c.steady) << c.median << " " << c.p95;
  }
  EXPECT_EQ(SpikeMs(40), 10);
  EXPECT_EQ(SpikeMs(50), 10);
  EXPECT_EQ(SpikeMs(100), 20);
  EXPECT_EQ(SpikeMs(0), 10);

  MatchReport m;
  m.Via.MedianMs = 30;
  m.ISP.MedianMs = 45;
  EXPECT_EQ(m.Played().MedianMs, 30);
  m.Direct = true;
  EXPECT_EQ(m.Played().MedianMs, 45);
}

TEST(ServiceError, TextPayloadAndKind) {
  EXPECT_EQ((Error{400, "bad", ""}).Text(), "bad: ");
  Error e502 = Error::FromStatus(502, "<html>Bad Gateway</html>");
  EXPECT_EQ(e502.Code, "http_502");
  EXPECT_EQ(e502.Status, 502);
  EXPECT_EQ(e502.Text(), "http_502: <html>Bad Gateway</html>");

  struct Case {
    Error rec;
    Errc kind;
  } cases[] = {
      {{401, "unauthorized", "sign in"}, Errc::Permission},
      {{403, "account_blocked", "blocked"}, Errc::Permission},
      {{404, "unknown_game", "no such game"}, Errc::NotFound},
      {{409, "too_many_apps", "limit"}, Errc::Unknown},
      {{500, "http_500", ""}, Errc::Unknown},
  };
  for (const auto& c : cases) {
    velmo::Error chain = velmo::Error::Wrap("session start", velmo::Error::Wrap("connect", ToError(c.rec)));
    EXPECT_EQ(chain.Text(), "session start: connect: " + c.rec.Text());
    EXPECT_EQ(chain.Code(), c.kind) << c.rec.Code;
    const Error* found = chain.Find<Error>();
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(*found, c.rec);
  }
  auto body = FromJSON<ErrorBody>(R"({"error":{"code":"no_route","message":"none","status":200}})");
  ASSERT_TRUE(body && body->Error);
  EXPECT_EQ(*body->Error, (Error{0, "no_route", "none"}));  // a status in the body is not read
  auto none = FromJSON<ErrorBody>(R"({"detail":"x"})");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Error);
}

// Damaged input must give an error or a value, never a crash or a hang.
TEST(Records, DamagedInput) {
  const std::string docs[] = {kConnectResponse, kMatchReport,
                              R"({"game":"g","regions":[{"region":"eu","via":{"rtt_ms":1},"links":[{}],"direct":{}}]})"};
  auto decodeAll = [](const std::string& s) {
    (void)FromJSON<ConnectResponse>(s);
    (void)FromJSON<MatchReport>(s);
    (void)FromJSON<EstimateResponse>(s);
    (void)FromJSON<std::vector<GameSummary>>(s);
    return FromJSON<LearnResponse>(s).has_value();
  };
  for (const auto& doc : docs) {
    for (size_t n = 0; n < doc.size(); ++n) {
      std::string cut = doc.substr(0, n);
      EXPECT_FALSE(FromJSON<ConnectResponse>(cut)) << cut;  // every proper prefix is malformed
      decodeAll(cut);
    }
  }
  std::mt19937 rng(20240601);
  for (int i = 0; i < 3000; ++i) {
    std::string s = docs[i % 3];
    int flips = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < flips; ++k) s[rng() % s.size()] = static_cast<char>(rng() % 256);
    decodeAll(s);
    std::string noise(rng() % 64, '\0');
    for (auto& ch : noise) ch = static_cast<char>(rng() % 256);
    decodeAll(noise);
  }
}

}  // namespace
}  // namespace velmo::apitypes
