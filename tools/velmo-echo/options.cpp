/*
 * Turns the command line into a list of listeners with the faults each one should show, and
 * decides per request whether to leave it unanswered. ParseArgs walks the flags and passes each
 * --udp or --tun value to ParseListener, which fills a Behaviour option by option and leaves times
 * to ParseDuration. The first mistake ends the parse and comes back as a failed Result. Drops
 * works on a filled Behaviour, with the request number and random generator its caller passes in.
 */
#include <cstdlib>
#include <string>

#include "base/strings.h"
#include "echo.h"

namespace velmo::echo {

const char* const kUsage = R"(usage: velmo-echo [--udp LISTENER]... [--tun LISTENER]... [--seed N] [--verbose]

Answers echo requests until SIGTERM or SIGINT. Prints one line per listener
("udp <addr>" with the bound address, "tun <name>") and then "ready".

  --udp ADDR[,OPTION...]   answer the UDP echo protocol ("VMP1") on ADDR
                           (host:port; port 0 picks a free one)
  --tun NAME[,OPTION...]   create the TUN device NAME, bring it up and answer
                           the ICMP and ICMPv6 echo requests routed into it
                           (the caller adds the routes)
  --seed N                 seed of the random drops (default 1)
  --verbose                log every request to standard error

OPTION, comma-separated after the address or name:
  delay=DUR        answer DUR after the request (ns, us, ms or s: 10ms, 1.2s)
  drop-every=N     leave every Nth request unanswered
  spike=DUR/N      answer every Nth request DUR after it instead (a jittery path)
  drop-rate=P      leave each request unanswered with probability P (0..1)
  silent           never answer
  observed         UDP: reply with type 2, carrying the sender's address and port
  wrong-session    change the session in the reply
  bad-magic        UDP: spoil the reply's magic
  short            UDP: cut the reply to 63 bytes
  type=N           UDP: put N (0..255) in the reply's type byte

Example: velmo-echo --udp 10.1.0.2:7000,delay=5ms,drop-every=10 --tun vtun0,delay=30ms
)";

// Splits the text into a leading number and a unit: 1.2s gives 1.2 and s, so 1.2 x 1e9 =
// 1200000000 ns. Only a bare 0 may go without a unit.
Result<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  auto bad = [&] { return Fail(Errc::Invalid, Cat("bad duration ", Quote(s))); };
  if (s == "0") return std::chrono::nanoseconds(0);
  std::size_t i = 0;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
  if (i == 0) return bad();
  std::string num(s.substr(0, i));
  std::string_view unit = s.substr(i);
  char* end = nullptr;
  double v = std::strtod(num.c_str(), &end);
  // The scan above lets several dots through; strtod stops early on 1.2.3 and the end check
  // refuses it.
  if (end != num.c_str() + num.size() || v < 0) return bad();
  double scale;
  if (unit == "ns") scale = 1;
  else if (unit == "us") scale = 1e3;
  else if (unit == "ms") scale = 1e6;
  else if (unit == "s") scale = 1e9;
  else return bad();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(v * scale));
}

Result<Listener> ParseListener(Listener::Kind kind, std::string_view desc) {
  Listener l;
  l.kind = kind;
  auto parts = Split(desc, ',');
  l.where = std::string(parts[0]);
  if (l.where.empty()) return Fail(Errc::Invalid, Cat("missing address in ", Quote(desc)));
  for (std::size_t i = 1; i < parts.size(); ++i) {
    // Without an equals sign val stays empty, which is how the later branches tell plain switches
    // from options with a value.
    std::string_view opt = parts[i], key = opt, val;
    if (auto eq = opt.find('='); eq != std::string_view::npos) {
      key = opt.substr(0, eq);
      val = opt.substr(eq + 1);
    }
    Behaviour& b = l.how;
    auto badval = [&] { return Fail(Errc::Invalid, Cat("bad value in ", Quote(opt))); };
    if (key == "delay") {
      auto d = ParseDuration(val);
      if (!d) return Fail(d.error());
      b.delay = *d;
    } else if (key == "drop-every") {
      auto n = ParseUint(val);
      // Zero is refused because Drops reads a drop_every of 0 as switched off.
      if (!n || *n == 0) return badval();
      b.drop_every = *n;
    } else if (key == "spike") {
      auto slash = val.find('/');
      if (slash == std::string_view::npos) return badval();
      auto d = ParseDuration(val.substr(0, slash));
      if (!d) return Fail(d.error());
      auto n = ParseUint(val.substr(slash + 1));
      if (!n || *n == 0) return badval();
      b.spike = *d;
      b.spike_every = *n;
    } else if (key == "drop-rate") {
      std::string v(val);
      char* end = nullptr;
      b.drop_rate = std::strtod(v.c_str(), &end);
      // Empty text needs its own test: strtod converts nothing there, yet its end pointer already
      // equals the end of the string.
      if (v.empty() || end != v.c_str() + v.size() || b.drop_rate < 0 || b.drop_rate > 1) return badval();
    } else if (key == "type") {
      auto n = ParseUint(val, 255);
      if (!n) return badval();
      // The int leaves room for a negative value, which UDPReply takes as no type set.
      b.type = static_cast<int>(*n);
    } else if (!val.empty()) {
      // Catches unknown keys with a value and also switches given one, such as silent=1.
      return Fail(Errc::Invalid, Cat("unknown option ", Quote(opt)));
    } else if (key == "silent") {
      b.silent = true;
    } else if (key == "observed") {
      b.observed = true;
    } else if (key == "wrong-session") {
      b.wrong_session = true;
    } else if (key == "bad-magic") {
      b.bad_magic = true;
    } else if (key == "short") {
      b.short_reply = true;
    } else {
      return Fail(Errc::Invalid, Cat("unknown option ", Quote(opt)));
    }
  }
  return l;
}

// Success with help set may carry no listeners, since the help flag returns before that check, so
// callers must test help first.
Result<Options> ParseArgs(int argc, char** argv, bool& help) {
  Options o;
  help = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--")) a.remove_prefix(1);
    auto value = [&]() -> Result<std::string_view> {
      if (i + 1 >= argc) return Fail(Errc::Invalid, Cat("flag ", a, " needs a value"));
      // Moving i makes the loop skip the value, so call this at most once per flag.
      return std::string_view(argv[++i]);
    };
    if (a == "-h" || a == "-help") {
      help = true;
      return o;
    } else if (a == "-udp" || a == "-tun") {
      auto v = value();
      if (!v) return Fail(v.error());
      auto l = ParseListener(a == "-udp" ? Listener::UDP : Listener::TUN, *v);
      if (!l) return Fail(l.error());
      o.listeners.push_back(*l);
    } else if (a == "-seed") {
      auto v = value();
      if (!v) return Fail(v.error());
      auto n = ParseUint(*v);
      if (!n) return Fail(Errc::Invalid, "bad seed");
      o.seed = *n;
    } else if (a == "-verbose") {
      o.verbose = true;
    } else {
      return Fail(Errc::Invalid, Cat("unknown flag ", Quote(argv[i])));
    }
  }
  if (o.listeners.empty()) return Fail(Errc::Invalid, "nothing to answer: give --udp or --tun");
  return o;
}

bool Drops(const Behaviour& b, std::uint64_t nth, std::mt19937_64& rng) {
  if (b.silent) return true;
  if (b.drop_every > 0 && nth % b.drop_every == 0) return true;
  // The draw lies in [0, 1), so a rate of 1 drops every request. Requests already dropped above
  // take no draw, which changes what later requests get from the same seed.
  if (b.drop_rate > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < b.drop_rate) return true;
  return false;
}

}  // namespace velmo::echo
