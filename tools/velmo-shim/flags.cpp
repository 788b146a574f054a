#include "flags.h"

#include <cstdlib>

#include "awg/params.h"
#include "base/strings.h"

namespace velmo::shim {

// The extern declaration in flags.h gives this const external linkage, so main.cpp can print it.
// The defaults in brackets are plain text: change them together with the initialisers in Config,
// for instance the 5 ms of dup_delay.
const char* const kUsage =
    "usage: velmo-shim --listen ADDR:PORT --upstream ADDR:PORT [options]\n"
    "\n"
    "A UDP relay between a tunnel's client and its server that loses, delays\n"
    "and duplicates datagrams. The client sends to --listen; the shim forwards\n"
    "to --upstream from a socket of its own and sends the answers back to the\n"
    "address of the client's first datagram.\n"
    "\n"
    "  --listen ADDR:PORT     address facing the client\n"
    "  --upstream ADDR:PORT   the server's tunnel endpoint\n"
    "  --relay ADDR:PORT      a second local address standing for a relay node:\n"
    "                         datagrams the client sends there go upstream, and\n"
    "                         relay copies (--relay-share) reach the client from it\n"
    "  --loss-up PCT          drop this percentage of client->server datagrams (0)\n"
    "  --loss-down PCT        drop this percentage of server->client datagrams and\n"
    "                         of the copies made here (0); each drawn on its own\n"
    "  --delay-up MS          delay client->server datagrams (0)\n"
    "  --delay-down MS        delay server->client datagrams (0)\n"
    "  --dup                  follow each small server->client data datagram by a\n"
    "                         copy, as an edge's copy layer does\n"
    "  --dup-delay MS         the copy's delay after its original (5)\n"
    "  --relay-share PCT      also send this percentage of small server->client\n"
    "                         data datagrams at once from --relay (0)\n"
    "  --s1..--s4 N           junk lengths of the obfuscation in use (0)\n"
    "  --h1..--h4 N[-M]       message-type values of the obfuscation (1..4)\n"
    "                         copies carry the copy mark (bit 0 of the first byte)\n"
    "                         when s4 > 0; the originals' mark is cleared\n"
    "  --spare-handshakes     never drop handshake and other non-data datagrams\n"
    "  --seed N               seed of the loss draws (1)\n"
    "  --stats FILE           write the counters to FILE twice a second and at exit\n"
    "  --help                 this text\n"
    "\n"
    "The counters also go to standard output at exit (SIGTERM or SIGINT).\n";

namespace {

// strtod stops at the first character it can't use, so the end check turns "5x" away while "1.5"
// passes. An empty string needs its own test: strtod would leave end on the terminator, which
// looks like success.
std::optional<double> Number(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (*end != '\0') return std::nullopt;
  return v;
}

}  // namespace

Result<Flags> ParseFlags(const std::vector<std::string>& args) {
  Flags f;
  awg::Params p;
  // The value lambdas return this failure as a Result<void>; the seed branch returns it straight
  // from ParseFlags.
  auto bad = [](const std::string& flag, const std::string& v) {
    return Fail(Errc::Invalid, Cat("bad value ", Quote(v), " for ", flag));
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    // One dash is dropped so that "--dup" and "-dup" compare alike. Messages built from a
    // therefore show a single dash.
    if (a.starts_with("--")) a.erase(0, 1);
    if (a == "-help" || a == "-h") {
      f.help = true;
      continue;
    }
    if (a == "-dup") {
      f.config.dup = true;
      continue;
    }
    if (a == "-spare-handshakes") {
      f.config.spare_handshakes = true;
      continue;
    }
    // From here on a flag needs a value. Reading it advances i, which is why the unknown-flag
    // message below names args[i - 1].
    if (i + 1 >= args.size()) return Fail(Errc::Invalid, Cat("flag ", args[i], " needs a value"));
    const std::string& v = args[++i];
    auto addr = [&](AddrPort& out) -> Result<void> {
      auto ap = AddrPort::Parse(v);
      if (!ap) return bad(a, v);
      out = *ap;
      return Ok();
    };
    auto pct = [&](double& out) -> Result<void> {
      auto n = Number(v);
      if (!n || *n < 0 || *n > 100) return bad(a, v);
      // Kept as a fraction: "5" becomes 0.05, the scale on which Shim compares its draws.
      out = *n / 100;
      return Ok();
    };
    auto ms = [&](Duration& out) -> Result<void> {
      auto n = Number(v);
      if (!n || *n < 0) return bad(a, v);
      out = std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(*n));
      return Ok();
    };
    auto junk = [&](std::int64_t& out) -> Result<void> {
      auto n = ParseUint(v, 1280);
      if (!n) return bad(a, v);
      out = static_cast<std::int64_t>(*n);
      return Ok();
    };
    // Branches that only store text, such as --h1 and --stats, leave r at its default, which
    // counts as success.
    Result<void> r;
    if (a == "-listen") r = addr(f.listen);
    else if (a == "-upstream") r = addr(f.upstream);
    else if (a == "-relay") r = addr(f.relay);
    else if (a == "-loss-up") r = pct(f.config.loss_up);
    else if (a == "-loss-down") r = pct(f.config.loss_down);
    else if (a == "-relay-share") r = pct(f.config.relay_share);
    else if (a == "-delay-up") r = ms(f.config.delay_up);
    else if (a == "-delay-down") r = ms(f.config.delay_down);
    else if (a == "-dup-delay") r = ms(f.config.dup_delay);
    else if (a == "-s1") r = junk(p.S1);
    else if (a == "-s2") r = junk(p.S2);
    else if (a == "-s3") r = junk(p.S3);
    else if (a == "-s4") r = junk(p.S4);
    else if (a == "-h1") p.H1 = v;
    else if (a == "-h2") p.H2 = v;
    else if (a == "-h3") p.H3 = v;
    else if (a == "-h4") p.H4 = v;
    else if (a == "-stats") f.stats = v;
    else if (a == "-seed") {
      auto n = ParseUint(v);
      if (!n) return bad(a, v);
      f.config.seed = *n;
    } else {
      return Fail(Errc::Invalid, Cat("unknown flag ", args[i - 1]));
    }
    if (!r) return Fail(r.error());
  }
  // Help returns before the required addresses are checked, so --help works alone. A bad flag
  // elsewhere on the line has already failed in the loop.
  if (f.help) return f;
  if (!f.listen.IsValid() || !f.upstream.IsValid()) return Fail(Errc::Invalid, "--listen and --upstream are needed");
  // Without a relay address main opens no relay socket, and relay copies would have nothing to
  // leave from.
  if (f.config.relay_share > 0 && !f.relay.IsValid()) return Fail(Errc::Invalid, "--relay-share needs --relay");
  // An empty string stands for unset, so "--h4 9" without the other three is refused here.
  bool any_h = !p.H1.empty() || !p.H2.empty() || !p.H3.empty() || !p.H4.empty();
  if (any_h && (p.H1.empty() || p.H2.empty() || p.H3.empty() || p.H4.empty()))
    return Fail(Errc::Invalid, "set all of --h1..--h4 or none");
  // Built last because it needs the complete set of S and H values.
  auto format = antiloss::Format::From(p);
  if (!format) return Fail("obfuscation", format.error());
  f.config.format = *format;
  return f;
}

}  // namespace velmo::shim
