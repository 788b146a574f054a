#include "harness.h"

#include <algorithm>
#include <cstdlib>

#include "base/context.h"
#include "session/routes.h"
#include "wg/protocol/keys.h"

namespace velmo::e2e {

using namespace std::chrono_literals;

std::shared_ptr<apiclient::Client> SimClient(const std::string& token) {
  apiclient::ClientOptions o;
  o.fallback_dns.clear();
  return apiclient::Client::New(std::getenv("VELMO_SIM_API"), token, o);
}

Result<Device> RegisterDevice(const std::string& api) {
  wg::Key priv = wg::GeneratePrivateKey();
  Device d;
  d.api = api;
  d.id.PrivateKey = wg::KeyToBase64(priv);
  d.id.PublicKey = wg::KeyToBase64(wg::PublicKeyOf(priv));
  auto client = SimClient("");
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 20s);
  auto reg = client->RegisterWithSession(*ctx, "e2e-account", d.id.PublicKey, "e2e");
  if (!reg) return Fail(reg.error());
  d.id.DeviceID = reg->DeviceID;
  d.id.Token = reg->Token;
  d.id.Address = reg->Address;
  d.address = *IPAddr::Parse(reg->Address);
  return d;
}

void Events::Add(const session::Event& e) {
  std::lock_guard lk(mu_);
  all_.push_back(e);
  cv_.notify_all();
}

std::optional<session::Event> Events::Wait(const std::string& kind, Duration limit, std::size_t from,
                                           std::size_t* at) {
  std::unique_lock lk(mu_);
  std::optional<session::Event> found;
  cv_.wait_for(lk, limit, [&] {
    for (std::size_t i = from; i < all_.size(); ++i)
      if (all_[i].Kind == kind) {
        found = all_[i];
        if (at) *at = i;
        return true;
      }
    return false;
  });
  return found;
}

std::vector<std::string> Events::Kinds() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& e : all_) out.push_back(e.Kind);
  return out;
}

std::size_t Events::Count(const std::string& kind) const {
  auto k = Kinds();
  return static_cast<std::size_t>(std::count(k.begin(), k.end(), kind));
}

void SessionTest::SetUpSession(const Device* d) {
  if (!d) GTEST_SKIP() << "runs inside velmo-sim (as root)";
  sim = std::make_unique<Sim>(d->api);
  ASSERT_TRUE(sim->Reset());
  session::portHint.store(0);
}

void SessionTest::TearDown() {
  if (s) {
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 15s);
    (void)s->Close(*ctx);
    s.reset();
  }
}

session::Options SessionTest::BaseOptions(const Device& d, Events& ev) {
  session::Options o;
  o.API = SimClient(d.id.Token);
  o.Identity = d.id;
  o.Request.Game = "arena";
  o.Request.Region = "eu";
  o.OnEvent = [&ev](const session::Event& e) { ev.Add(e); };
  return o;
}

std::unique_ptr<session::Session> SessionTest::Start(session::Options o) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 45s);
  auto r = session::Start(*ctx, std::move(o));
  EXPECT_TRUE(r) << r.error().Text();
  return r ? std::move(*r) : nullptr;
}

}  // namespace velmo::e2e
