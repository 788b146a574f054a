// The service's sign-in, account and device-registration endpoints played on
// a FakeService with state of their own: codes mailed (and kept for the test
// to read), sessions, devices and their tokens.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakeservice/fakeservice.h"

namespace velmo::fakeservice {

class AccountService {
 public:
  struct Device {
    std::string id, name, public_key, token, address, email;
  };

  // Installs the endpoints on svc, which must outlive this object's use:
  // POST /v1/auth/code, GET /v1/auth/code/status, POST /v1/auth/login,
  // POST /v1/auth/logout, GET /v1/account, DELETE /v1/account/devices/{id},
  // POST /v1/devices, and POST /v1/reports for a known device token.
  explicit AccountService(FakeService& svc);

  // The last code mailed to email; empty when none.
  std::string CodeFor(const std::string& email) const;
  // Codes mailed so far can no longer be used ("code_expired").
  void ExpireCodes();
  // The service forgets every session token / the device's token.
  void ExpireSessions();
  void ExpireDeviceTokens();
  // The account no longer lists the device.
  void DropDevice(const std::string& id);
  std::vector<Device> Devices() const;
  // Addresses whose code status is "refused".
  void Refuse(const std::string& email);

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace velmo::fakeservice
