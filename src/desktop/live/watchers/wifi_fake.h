// A WLAN service for tests: a fixed reading, settings that can be refused,
// and a count of the clients still open.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "desktop/live/watchers/wifi.h"

namespace velmo::desktop {

// A client reads the refusal switches at each call, so a test may flip them while it is open; the
// fake must therefore outlive its clients' setter calls.
class FakeWLAN final : public WLAN {
 public:
  std::optional<Connection> current;  // none: not connected
  int rssi = 0;
  std::vector<BSS> networks;
  bool refuseScan = false;
  bool refuseStreaming = false;
  bool refuseOpen = false;

  struct Settings {
    int open = 0;  // clients not yet closed
    bool scanOff = false;
    bool streaming = false;
  };
  // Shared with the clients, so a test that keeps a copy can still check open after the fake or a
  // client is gone.
  std::shared_ptr<Settings> settings = std::make_shared<Settings>();

  Result<Connection> Current(std::uint64_t) override {
    if (!current) return Fail(Errc::NotFound, "not connected");
    return *current;
  }
  int RSSI(std::uint64_t) override { return rssi; }
  std::vector<BSS> Networks(std::uint64_t) override { return networks; }
  Result<std::unique_ptr<WLANClient>> Open(std::uint64_t) override {
    if (refuseOpen) return Fail(Errc::Unavailable, "no WLAN service");
    return std::unique_ptr<WLANClient>(new Client(this));
  }

 private:
  class Client final : public WLANClient {
   public:
    explicit Client(FakeWLAN* w) : w_(w), s_(w->settings) { ++s_->open; }
    // Closing puts both settings back whatever was set, as the WLANClient contract asks. It
    // touches s_ alone, not the fake, so a client may be closed after its fake.
    ~Client() override {
      --s_->open;
      s_->scanOff = false;
      s_->streaming = false;
    }
    Result<void> SetBackgroundScan(bool on) override {
      if (w_->refuseScan) return Fail(Errc::Unsupported, "not supported");
      // The flag is inverted: SetBackgroundScan(false) gives scanOff = true. A refused call
      // returns earlier and leaves the flag as it was.
      s_->scanOff = !on;
      return Ok();
    }
    Result<void> SetMediaStreaming(bool on) override {
      if (w_->refuseStreaming) return Fail(Errc::Unsupported, "not supported");
      s_->streaming = on;
      return Ok();
    }

   private:
    FakeWLAN* w_;
    std::shared_ptr<Settings> s_;
  };
};

}  // namespace velmo::desktop
