#include "transport/wireguard.h"

#include "transport/conftext.h"
#include "wg/device.h"

namespace velmo::transport {

namespace {

class DeviceControl final : public Control {
 public:
  explicit DeviceControl(std::unique_ptr<wg::Device> d) : d_(std::move(d)) {}
  Result<void> Apply(const wg::DeviceChange& change) override { return d_->Apply(change); }
  Result<wg::DeviceView> View() override { return d_->View(); }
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
  auto r = w->dev_->Apply(KeyChange(private_key));
  // Up runs only after the key was accepted, so r holds the first error of the two steps.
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
  auto obfs = awg::ObfuscationOf(peer.Obfuscation);
  if (!obfs) return Fail(obfs.error());

  std::lock_guard lk(mu_);
  bool changed = !applied_ || *applied_ != *obfs;
  // The outgoing peer's last figures, before the device may forget them.
  (void)Read();
  if (auto r = dev_->Apply(PeerChangeOf(*key, peer, changed ? std::optional(*obfs) : std::nullopt)); !r)
    return Fail(r.error());
  applied_ = *obfs;
  (void)Read();
  // The device already runs the new peer here, so an error from the copy layer does not mean the
  // old peer is still in force.
  return bind_->Configure(*applied_, peer.Antiloss);
}

Result<void> WireGuard::SetAllowedIPs(std::string_view public_key, const std::vector<Prefix>& prefixes) {
  auto key = wg::ParseKeyBase64(public_key);
  if (!key) return Fail("peer key", key.error());
  std::lock_guard lk(mu_);
  return dev_->Apply(AllowedIPsChange(*key, prefixes));
}

Result<void> WireGuard::SetCopies(const Peer& peer) {
  std::lock_guard lk(mu_);
  return bind_->Configure(applied_.value_or(awg::Obfuscation{}), peer.Antiloss);
}

// Must not lock mu_, because SetPeer calls this with mu_ held. With no peer in the view, the
// endpoint stays empty and the byte counts are the totals gathered so far.
Result<WireGuard::Figures> WireGuard::Read() {
  auto v = dev_->View();
  if (!v) return Fail(v.error());
  Figures f;
  std::lock_guard slk(stats_mu_);
  if (!v->peers.empty()) {
    const wg::PeerView& p = v->peers.back();
    if (p.endpoint.IsValid()) f.endpoint = p.endpoint.ToString();
    f.last_handshake = p.last_handshake;
    totals_.Note(wg::KeyToHex(p.public_key), p.rx_bytes, p.tx_bytes);
  }
  f.rx_bytes = totals_.Rx();
  f.tx_bytes = totals_.Tx();
  return f;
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
  return applied_ && !applied_->Plain() ? "amneziawg" : "wireguard";
}

WallTime WireGuard::LastDirect() const { return bind_->LastDirect(); }

Result<void> WireGuard::SetGamePriority(bool on) { return bind_->SetGamePriority(on); }

Result<void> WireGuard::Close() {
  // Reached from a failed Start, from callers and again from the destructor; the flag lets the
  // device and copy layer be shut down just once.
  std::call_once(closed_, [this] {
    dev_->Close();
    bind_->Stop();
  });
  return Ok();
}

Result<std::unique_ptr<WireGuard>> NewWireGuard(std::shared_ptr<wg::Tun> tun, std::shared_ptr<wg::Bind> inner,
                                                std::string_view private_key, const Logger& log) {
  // The key is parsed before anything is built, so a malformed one never leads to a device.
  auto key = wg::ParseKeyBase64(private_key);
  if (!key) return Fail("private key", key.error());
  Logger dlog = log.With({{"component", "wireguard"}});
  wg::DeviceLogger dl{
      [dlog](std::string_view line) { dlog.Debug(line); },
      [dlog](std::string_view line) { dlog.Warn(line); },
  };
  auto bind = antiloss::New(std::move(inner));
  // The bind is copied, not moved: the device sends through it and WireGuard keeps configuring the
  // same object.
  auto dev = std::make_unique<wg::Device>(std::move(tun), bind, std::move(dl));
  return WireGuard::Start(std::make_unique<DeviceControl>(std::move(dev)), bind, *key);
}

}  // namespace velmo::transport
