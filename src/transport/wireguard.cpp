#include "transport/wireguard.h"

#include "transport/conftext.h"
#include "wg/device.h"

namespace velmo::transport {

namespace {

class DeviceControl final : public Control {
 public:
  explicit DeviceControl(std::unique_ptr<wg::Device> d) : d_(std::move(d)) {}
  Result<void> Set(std::string_view text) override { return d_->IpcSet(text); }
  Result<std::string> Get() override { return d_->IpcGet(); }
  Result<void> Up() override { return d_->Up(); }
  void Close() override { d_->Close(); }

 private:
  std::unique_ptr<wg::Device> d_;
};

}  // namespace

Result<std::unique_ptr<WireGuard>> WireGuard::Start(std::unique_ptr<Control> dev,
                                                    std::shared_ptr<antiloss::Bind> bind,
                                                    const wg::Key& private_key) {
  std::unique_ptr<WireGuard> w(new WireGuard(std::move(dev), std::move(bind)));
  auto r = w->dev_->Set(PrivateKeyText(private_key));
  if (r) r = w->dev_->Up();
  if (!r) {
    (void)w->Close();
    return Fail(r.error());
  }
  return w;
}

WireGuard::~WireGuard() { (void)Close(); }

Result<void> WireGuard::SetPeer(const Peer& peer) {
  auto key = wg::ParseKeyBase64(peer.PublicKey);
  if (!key) return Fail("peer key", key.error());
  if (auto v = peer.Obfuscation.Validate(); !v) return Fail(v.error());

  std::lock_guard lk(mu_);
  bool device_lines = !applied_ || *applied_ != peer.Obfuscation;
  // The outgoing peer's last figures, before the device may forget them.
  (void)Read();
  if (auto r = dev_->Set(PeerText(*key, peer, device_lines)); !r) return Fail(r.error());
  applied_ = peer.Obfuscation;
  (void)Read();
  return bind_->Configure(peer.Obfuscation, peer.Antiloss);
}

Result<void> WireGuard::SetAllowedIPs(std::string_view public_key, const std::vector<Prefix>& prefixes) {
  auto key = wg::ParseKeyBase64(public_key);
  if (!key) return Fail("peer key", key.error());
  std::lock_guard lk(mu_);
  return dev_->Set(AllowedIPsText(*key, prefixes));
}

Result<void> WireGuard::SetCopies(const Peer& peer) {
  std::lock_guard lk(mu_);
  return bind_->Configure(applied_.value_or(awg::Params{}), peer.Antiloss);
}

Result<GotText> WireGuard::Read() {
  auto got = dev_->Get();
  if (!got) return Fail(got.error());
  GotText g = ParseGot(*got);
  std::lock_guard slk(stats_mu_);
  if (!g.public_key.empty()) totals_.Note(g.public_key, g.rx_bytes, g.tx_bytes);
  g.rx_bytes = totals_.Rx();
  g.tx_bytes = totals_.Tx();
  return g;
}

Result<transport::Stats> WireGuard::Stats() {
  auto g = Read();
  if (!g) return Fail(g.error());
  transport::Stats s;
  s.Endpoint = g->endpoint;
  s.LastHandshake = g->last_handshake;
  s.RxBytes = g->rx_bytes;
  s.TxBytes = g->tx_bytes;
  s.Antiloss = bind_->Stats();
  return s;
}

std::string WireGuard::Name() {
  std::lock_guard lk(mu_);
  return applied_ && applied_->Enabled() ? "amneziawg" : "wireguard";
}

WallTime WireGuard::LastDirect() const { return bind_->LastDirect(); }

Result<void> WireGuard::Close() {
  std::call_once(closed_, [this] {
    dev_->Close();
    bind_->Stop();
  });
  return Ok();
}

Result<std::unique_ptr<WireGuard>> NewWireGuard(std::shared_ptr<wg::Tun> tun, std::shared_ptr<wg::Bind> inner,
                                                std::string_view private_key, const Logger& log) {
  auto key = wg::ParseKeyBase64(private_key);
  if (!key) return Fail("private key", key.error());
  Logger dlog = log.With({{"component", "wireguard"}});
  wg::DeviceLogger dl{
      [dlog](std::string_view line) { dlog.Debug(line); },
      [dlog](std::string_view line) { dlog.Warn(line); },
  };
  auto bind = antiloss::New(std::move(inner));
  auto dev = std::make_unique<wg::Device>(std::move(tun), bind, std::move(dl));
  return WireGuard::Start(std::make_unique<DeviceControl>(std::move(dev)), bind, *key);
}

}  // namespace velmo::transport
