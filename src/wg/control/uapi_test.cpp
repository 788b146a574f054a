/*
 * Checks the configuration text in both directions and the byte totals kept for removed peers. The
 * parsing tests feed whole texts to ParseSet and look at the resulting change or at the start of
 * the error text. The printing tests build a view by hand and compare FormatGet's output, so order
 * and line ends count as much as values. Everything runs on plain values, with no device or socket
 * involved.
 */
#include "wg/control/uapi.h"
#include "wg/peerstats.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace velmo::wg {
namespace {

// Sample keys of 64 lower-case hex characters. Lower case matters because the tests compare them
// with what KeyToHex prints.
const std::string kPriv = "e84b5a6d2717c1003a13b431570353dbaca9146cf150c5f8575680feba52027a";
const std::string kPub = "b85996fecc9c7f1fc6d2572a76eda11d59bcd20be8e543b15ce4bd85a8e75a33";
const std::string kPub2 = "58402e695ba1772b1cc9309755f043251ea77fdcf10fbe63989ceb7e19321376";
const std::string kPsk = "188515093e952f5f22e865cef3012e72f8b5f0b598ac0309d5dacce3b70fcf52";

// One text uses both levels and two peers, so it also shows that lines after the second public_key
// go to the second peer and leave the first alone.
TEST(ParseSet, GoodTexts) {
  auto r = ParseSet(Cat("private_key=", kPriv, "\nlisten_port=51820\nfwmark=7\nreplace_peers=true\n",
                        "public_key=", kPub, "\npreshared_key=", kPsk, "\nprotocol_version=1\n",
                        "endpoint=[2001:db8::1]:51820\npersistent_keepalive_interval=25\nreplace_allowed_ips=true\n",
                        "allowed_ip=10.0.0.0/24\nallowed_ip=::/0\n",
                        "public_key=", kPub2, "\nupdate_only=true\nremove=true\n"),
                    Obfuscation{});
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->private_key);
  EXPECT_EQ(KeyToHex(*r->private_key), kPriv);
  EXPECT_EQ(r->listen_port, 51820);
  EXPECT_EQ(r->fwmark, 7u);
  EXPECT_TRUE(r->replace_peers);
  EXPECT_FALSE(r->obfuscation);
  ASSERT_EQ(r->peers.size(), 2u);
  const PeerChange& p = r->peers[0];
  EXPECT_EQ(KeyToHex(p.public_key), kPub);
  EXPECT_EQ(KeyToHex(p.preshared_key.value()), kPsk);
  EXPECT_EQ(p.endpoint.value().ToString(), "[2001:db8::1]:51820");
  EXPECT_EQ(p.persistent_keepalive, 25);
  EXPECT_TRUE(p.replace_allowed_ips);
  ASSERT_EQ(p.allowed_ips.size(), 2u);
  // Prefixes keep the order of their lines, so the second one is the IPv6 default route.
  EXPECT_EQ(p.allowed_ips[1].ToString(), "::/0");
  EXPECT_FALSE(p.remove);
  EXPECT_TRUE(r->peers[1].update_only);
  EXPECT_TRUE(r->peers[1].remove);
  // A setting that was not mentioned stays empty, which is different from being set to zero.
  EXPECT_FALSE(r->peers[1].endpoint);

  // An empty text changes nothing; blank lines and CRLF are tolerated.
  auto empty = ParseSet("", Obfuscation{});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->private_key || empty->listen_port || empty->replace_peers || !empty->peers.empty());
  // The carriage return has to be cut off before the number is parsed, or "0\r" would be refused.
  // The second line feed makes a blank line. Port 0 is accepted for listening, unlike in an
  // endpoint.
  EXPECT_TRUE(ParseSet("listen_port=0\r\n\n", Obfuscation{}));
}

// The current settings hold only the j values and the text only the others, so a result with both
// proves that the two were merged.
TEST(ParseSet, ObfuscationLinesChangeTheCurrentSettings) {
  Obfuscation cur;
  ASSERT_TRUE(cur.Set("jc", "4"));
  ASSERT_TRUE(cur.Set("jmin", "40"));
  ASSERT_TRUE(cur.Set("jmax", "70"));
  auto r = ParseSet("s1=15\ns2=18\nh1=100-200\nh2=300\nh3=400\nh4=500-600\ni1=<b 0xc0ffee><r 8>\n", cur);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->obfuscation);
  EXPECT_EQ(r->obfuscation->jc, 4u);  // kept from the current settings
  EXPECT_EQ(r->obfuscation->s2, 18u);
  // A range is written low-high.
  EXPECT_EQ(r->obfuscation->h1, (TypeRange{100, 200}));
  // The pattern has 3 fixed bytes (c0 ff ee) and 8 from the r part, together 11.
  EXPECT_EQ(r->obfuscation->i[0].Size(), 11u);

  // The merged result must be valid as a whole: overlapping type ranges fail.
  auto overlap = ParseSet("h1=5-10\nh2=10-20\nh3=30\nh4=40\n", Obfuscation{});
  ASSERT_FALSE(overlap);
  EXPECT_EQ(overlap.error().Code(), Errc::Invalid);
}

TEST(ParseSet, BadLinesAreNamedAndNoKeyIsEchoed) {
  // Apart from its two end characters this is kPriv, so it has the right length and fails only for
  // the last character.
  const std::string secret = "f" + kPriv.substr(1, 62) + "Z";  // 64 characters, not hex
  struct Case {
    std::string text;
    std::string want;  // the error text starts with this
    Errc code = Errc::Invalid;
  } cases[] = {
      {"listen_port=51820\nbogus\n", "line 2: missing \"=\""},
      {"private_key=" + secret + "\n", "line 1: bad private_key"},
      {"private_key=" + kPriv + "00\n", "line 1: bad private_key"},
      {"public_key=" + secret + "\n", "line 1: bad public_key"},
      {"public_key=" + kPub + "\npreshared_key=" + secret + "\n", "line 2: bad preshared_key"},
      {"listen_port=65536\n", "line 1: bad listen_port \"65536\""},
      {"listen_port=-1\n", "line 1: bad listen_port"},
      {"fwmark=0x10\n", "line 1: bad fwmark"},
      {"replace_peers=yes\n", "line 1: bad replace_peers"},
      {"colour=blue\n", "line 1: unknown key \"colour\""},
      {"endpoint=1.2.3.4:5\n", "line 1: unknown key \"endpoint\""},
      {"public_key=" + kPub + "\nendpoint=1.2.3.4\n", "line 2: bad endpoint"},
      {"public_key=" + kPub + "\nendpoint=host.example:51820\n", "line 2: bad endpoint"},
      {"public_key=" + kPub + "\nendpoint=1.2.3.4:0\n", "line 2: bad endpoint"},
      {"public_key=" + kPub + "\npersistent_keepalive_interval=65536\n", "line 2: bad persistent_keepalive_interval"},
      {"public_key=" + kPub + "\nallowed_ip=10.0.0.0/33\n", "line 2: bad allowed_ip"},
      {"public_key=" + kPub + "\nallowed_ip=10.0.0.0\n", "line 2: bad allowed_ip"},
      {"public_key=" + kPub + "\nremove=1\n", "line 2: bad remove"},
      {"public_key=" + kPub + "\nprotocol_version=2\n", "line 2: unsupported protocol_version", Errc::Protocol},
      {"public_key=" + kPub + "\nlisten_port=1\n", "line 2: listen_port must come before the first public_key"},
      {"public_key=" + kPub + "\ns1=10\n", "line 2: s1 must come before"},
      {"s1=abc\n", "line 1: "},
      {"jc=200\n", "obfuscation: "},
      {"listen_port=1\npublic_key=" + std::string(64, '0') + "\n", "line 2: public_key is zero"},
  };
  for (const auto& c : cases) {
    auto r = ParseSet(c.text, Obfuscation{});
    ASSERT_FALSE(r) << c.text;
    // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
    // message may change freely.
    EXPECT_EQ(r.error().Text().rfind(c.want, 0), 0u) << r.error().Text();
    EXPECT_EQ(r.error().Code(), c.code) << c.text;
    EXPECT_EQ(r.error().Text().find(secret), std::string::npos) << r.error().Text();
    // This matters for the case of kPriv with "00" appended, where an error quoting the value
    // would contain the whole real key.
    EXPECT_EQ(r.error().Text().find(kPriv), std::string::npos) << r.error().Text();
    EXPECT_EQ(r.error().Text().find(kPub), std::string::npos) << r.error().Text();
  }
}

// The first peer has an endpoint and a handshake but no preshared key, the second the reverse, so
// each optional part is seen both present and absent.
TEST(FormatGet, StandardOrderAndForms) {
  DeviceView v;
  v.private_key = ParseKeyHex(kPriv).value();
  v.listen_port = 51820;
  PeerView p;
  p.public_key = ParseKeyHex(kPub).value();
  p.endpoint = AddrPort::Parse("192.0.2.7:1234").value();
  // The odd 123 nanoseconds show that the fraction goes to the _nsec line and not into the
  // seconds.
  p.last_handshake = WallTime(std::chrono::seconds(1700000000) + std::chrono::nanoseconds(123));
  p.rx_bytes = 10;
  p.tx_bytes = 20;
  p.persistent_keepalive = 25;
  p.allowed_ips = {Prefix::Parse("10.0.0.0/24").value(), Prefix::Parse("fd00::/64").value()};
  v.peers.push_back(p);
  PeerView q;  // no endpoint, no handshake, a preshared key
  q.public_key = ParseKeyHex(kPub2).value();
  q.preshared_key = ParseKeyHex(kPsk).value();
  v.peers.push_back(q);

  // The whole text is compared, so a moved, missing or additional line fails. Fwmark is 0 and must
  // not appear, and the second peer has no endpoint line.
  std::string want = Cat("private_key=", kPriv, "\nlisten_port=51820\n", Obfuscation{}.Lines(),
                         "public_key=", kPub, "\npreshared_key=", std::string(64, '0'),
                         "\nprotocol_version=1\nendpoint=192.0.2.7:1234\n"
                         "last_handshake_time_sec=1700000000\nlast_handshake_time_nsec=123\n"
                         "tx_bytes=20\nrx_bytes=10\npersistent_keepalive_interval=25\n"
                         "allowed_ip=10.0.0.0/24\nallowed_ip=fd00::/64\n",
                         "public_key=", kPub2, "\npreshared_key=", kPsk,
                         "\nprotocol_version=1\nlast_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
                         "tx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=0\n");
  EXPECT_EQ(FormatGet(v), want);

  DeviceView marked;
  marked.fwmark = 51;
  EXPECT_EQ(FormatGet(marked).rfind("listen_port=0\nfwmark=51\n", 0), 0u);  // no key set: none printed
}

// Drops are device keys before the first peer, and only those that happened.
TEST(FormatGet, DropsThatHappened) {
  // Only the beginning of the text is compared, up to the public_key line, so a drop line with a
  // count of 0 would break the match.
  DeviceView v;
  v.drops.n[std::size_t(DropReason::Replayed)] = 2;
  // The lines follow the numbers of the reasons, not the order of the assignments here.
  v.drops.n[std::size_t(DropReason::NoPeer)] = 7;
  PeerView p;
  p.public_key = ParseKeyHex(kPub).value();
  v.peers.push_back(p);
  EXPECT_EQ(FormatGet(v).rfind(Cat("listen_port=0\n", Obfuscation{}.Lines(), "drop_replayed=2\ndrop_no_peer=7\n",
                                   "public_key=", kPub, "\n"),
                               0),
            0u);
}

// Retired figures add up per key and the live ones are added on top: 100 + 1 + 5 = 106 received
// and 200 + 2 + 6 = 208 sent. A key that was never retired gives just its live figure, 5.
TEST(PeerTotals, CountsSurviveRemoval) {
  PeerTotals t;
  Key a = ParseKeyHex(kPub).value(), b = ParseKeyHex(kPub2).value();
  t.Retire(a, {100, 200});
  t.Retire(a, {1, 2});
  EXPECT_EQ(t.Total(a, {5, 6}).rx, 106u);
  EXPECT_EQ(t.Total(a, {5, 6}).tx, 208u);
  EXPECT_EQ(t.Total(b, {5, 6}).rx, 5u);
}

}  // namespace
}  // namespace velmo::wg
