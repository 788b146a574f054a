// What the session's end-to-end programs share beside the simulator's
// control calls: the device they register with the simulated service, its
// API client, the session's events with waits, and the fixture's set-up.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "device/identity.h"
#include "session/session.h"
#include "simctl.h"

namespace velmo::e2e {

// The API client of the simulated service (VELMO_SIM_API), with token and
// no fallback resolver.
std::shared_ptr<apiclient::Client> SimClient(const std::string& token);

// A device registered with the simulated service.
struct Device {
  std::string api;
  device::Identity id;
  IPAddr address;
};
// Registers a new device (a fresh key) at api, within 20 s.
Result<Device> RegisterDevice(const std::string& api);

// The session's events as they come, with waits.
class Events {
 public:
  void Add(const session::Event& e);
  // The first event of this kind at or after position from, waiting at most
  // limit; its position goes to at.
  std::optional<session::Event> Wait(const std::string& kind, Duration limit, std::size_t from = 0,
                                     std::size_t* at = nullptr);
  std::vector<std::string> Kinds() const;
  std::size_t Count(const std::string& kind) const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<session::Event> all_;
};

// A test of one session against the simulator. SetUpSession, called first
// by the test's SetUp, skips it without a registered device, resets the
// simulator and clears the port hint; the session s is closed after the
// test, within 15 s of its own.
class SessionTest : public ::testing::Test {
 protected:
  void SetUpSession(const Device* d);
  void TearDown() override;
  // d's options for the scenario's game and region, its events going to ev.
  static session::Options BaseOptions(const Device& d, Events& ev);
  // The session started with o within 45 s; null (and a failure) when it
  // does not start.
  static std::unique_ptr<session::Session> Start(session::Options o);

  std::unique_ptr<Sim> sim;
  std::unique_ptr<session::Session> s;
};

}  // namespace velmo::e2e
