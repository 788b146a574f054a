// The tunnel device as the connection session holds it: the device library's
// device over a TUN device (the packet counter), with the packet-copy layer
// as its UDP bind, configured with the tunnel's one peer. The peer's
// awg::Params are converted once with awg::ObfuscationOf and the same value
// goes to the device and to the copy layer; the changes are built by
// conftext.h. The mapping from a connect reply to the peer and its copy
// options is the session's (session/routes.h). On Windows the bind under the
// copy layer is wg::NewWindowsBind (wireguard_windows.cpp).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "antiloss/bind.h"
#include "antiloss/options.h"
#include "awg/obfuscation.h"
#include "base/error.h"
#include "base/log.h"
#include "transport/conftext.h"
#include "transport/peer.h"
#include "transport/totals.h"
#include "wg/config.h"
#include "wg/protocol/keys.h"
#include "wg/tun/tun.h"

namespace velmo::transport {

struct Stats {
  std::uint64_t RxBytes = 0;  // bytes received from the peer since the device was created
  std::uint64_t TxBytes = 0;  // bytes sent to it
  WallTime LastHandshake{};   // the epoch when there was none
  std::string Endpoint;       // as the device reports it; empty when none
  antiloss::Stats Antiloss;
};

// What WireGuard needs of the device; the device library's device in
// production, a recorder in tests.
class Control {
 public:
  virtual ~Control() = default;
  virtual Result<void> Apply(const wg::DeviceChange& change) = 0;
  virtual Result<wg::DeviceView> View() = 0;
  virtual Result<void> Up() = 0;
  virtual void Close() = 0;
};

class WireGuard {
 public:
  // Over an already built device and copy layer: sets the private key and
  // brings the device up; on failure closes the device, stops the copy layer
  // and returns the device's error.
  static Result<std::unique_ptr<WireGuard>> Start(std::unique_ptr<Control> dev, std::shared_ptr<antiloss::Bind> bind,
                                                  const wg::Key& private_key);
  ~WireGuard();
  WireGuard(const WireGuard&) = delete;
  WireGuard& operator=(const WireGuard&) = delete;

  // Validates the obfuscation and replaces the device's peers with this one;
  // the whole obfuscation goes along when it changed.
  Result<void> SetPeer(const Peer& peer);
  // Replaces the allowed prefixes of that peer only.
  Result<void> SetAllowedIPs(std::string_view public_key, const std::vector<Prefix>& prefixes);
  // Reconfigures the copy layer alone from the peer's copy options. Messages
  // are classified with the obfuscation the device uses, the one the last
  // SetPeer applied, whatever the peer given here carries.
  Result<void> SetCopies(const Peer& peer);
  // The device's figures and the copy layer's counters. The byte counts never
  // go backwards, also when the peer is replaced by another.
  Result<transport::Stats> Stats();
  // "wireguard" while the obfuscation in force is plain, else "amneziawg".
  std::string Name();
  WallTime LastDirect() const;
  // Marks the tunnel's own UDP packets for the game queue, or clears the
  // mark; Errc::Unsupported where the bind leaves that to the system.
  Result<void> SetGamePriority(bool on);
  // Closes the device (its TUN device and bind with it) and stops the copy
  // layer. Safe to call more than once.
  Result<void> Close();

 private:
  WireGuard(std::unique_ptr<Control> dev, std::shared_ptr<antiloss::Bind> bind)
      : dev_(std::move(dev)), bind_(std::move(bind)) {}

  std::unique_ptr<Control> dev_;
  std::shared_ptr<antiloss::Bind> bind_;
  std::mutex mu_;
  std::optional<awg::Obfuscation> applied_;  // the last obfuscation the device took

  // The device's figures of its (last) peer, the byte counts as totals.
  struct Figures {
    std::string endpoint;
    std::uint64_t rx_bytes = 0, tx_bytes = 0;
    WallTime last_handshake{};
  };
  // Reads the device's figures into the totals.
  Result<Figures> Read();

  std::mutex stats_mu_;
  ByteTotals totals_;
  std::once_flag closed_;
};

// Creates the device over tun with the system's UDP bind wrapped in the copy
// layer, sets the private key (base64) and brings it up. The device's lines
// go to log with component=wireguard: verbose ones at debug level, errors at
// warning level.
Result<std::unique_ptr<WireGuard>> NewWireGuard(std::shared_ptr<wg::Tun> tun, std::string_view private_key,
                                                const Logger& log);
// The same over a given UDP bind (tests, other platforms).
Result<std::unique_ptr<WireGuard>> NewWireGuard(std::shared_ptr<wg::Tun> tun, std::shared_ptr<wg::Bind> inner,
                                                std::string_view private_key, const Logger& log);

}  // namespace velmo::transport
