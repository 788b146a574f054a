// Test doubles and set-up shared by the live session's tests: the catalogue
// they serve, a pinger with a fixed answer, one network adapter, the App's
// options with the edge and direct measurements stubbed, and the sign-in.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/core/app.h"
#include "desktop/live/plugs.h"
#include "desktop/core/testutil.h"
#include "fakeservice/account.h"

namespace velmo::desktop::testutil {

// The catalogue the live tests serve: a game with two regions, an app and
// a game whose traffic goes through the tunnel whole.
namespace catalogue {
constexpr const char* kGames =
    R"([{"id":"cs2","name":"Counter-Strike 2","processes":{"windows":["cs2.exe"]},"version":1},)"
    R"({"id":"discord","name":"Discord","kind":"app","version":1},)"
    R"({"id":"whole","name":"Whole Game","processes":{"windows":["Whole.exe"]},"whole":true,"version":1}])";
constexpr const char* kRules =
    R"({"id":"cs2","name":"Counter-Strike 2","version":1,"processes":{"windows":["cs2.exe"]},"regions":[)"
    R"({"id":"eu","name":"Европа — Франкфурт, Германия","cidrs":["203.0.113.0/25"],)"
    R"("probes":[{"address":"203.0.113.10","method":"icmp"}]},)"
    R"({"id":"ru","name":"Россия — Москва","cidrs":["203.0.113.128/25"],)"
    R"("probes":[{"address":"203.0.113.140","method":"icmp"}]}]})";
constexpr const char* kWholeRules =
    R"({"id":"whole","name":"Whole Game","version":1,"processes":{"windows":["Whole.exe"]},"regions":[)"
    R"({"id":"eu","name":"Европа — Франкфурт, Германия","cidrs":["203.0.113.0/25"]}]})";
}  // namespace catalogue

// A pinger that always answers in ms.
class FixedPinger final : public LivePinger {
 public:
  explicit FixedPinger(double ms = 30) : ms_(ms) {}
  std::optional<double> ping(std::uint64_t) override { return ms_; }
  std::vector<LateReply> takeLate() override { return {}; }

 private:
  double ms_;
};

// One adapter of the given kind holding the session's local address
// 192.0.2.10 behind the home router 192.168.1.1.
class OneAdapter final : public NetAdapters {
 public:
  OneAdapter(std::uint32_t type, std::shared_ptr<std::atomic<std::uint64_t>> in) : type_(type), in_(std::move(in)) {}
  Result<std::vector<HomeAdapter>> List() override {
    return std::vector<HomeAdapter>{HomeAdapter{.luid = 7,
                                                .type = type_,
                                                .unicast = {*IPAddr::Parse("192.0.2.10")},
                                                .gateways = {*IPAddr::Parse("192.168.1.1")}}};
  }
  // Each reading finds 2.5 MB more received.
  std::optional<AdapterCounters> Bytes(std::uint64_t luid) override {
    if (luid != 7) return std::nullopt;
    return AdapterCounters{.in = in_->fetch_add(2'500'000) + 2'500'000, .out = 0};
  }

 private:
  std::uint32_t type_;
  std::shared_ptr<std::atomic<std::uint64_t>> in_;
};

// TestOptions on clock, with every edge measured at 20 ms and no direct
// probes.
inline Options LiveOptions(const std::string& dir, const std::string& url, std::shared_ptr<FakeSystem> sys,
                           FakeClock& clock) {
  Options o = TestOptions(dir, url, std::move(sys));
  o.env.clock = &clock;
  o.env.measureEdge = [](const Context&, const std::string&) -> Result<routing::Metrics> {
    return routing::Metrics{.RTTMs = 20};
  };
  o.env.probeDirect = [](const Context&, apiclient::Client&, const Logger&, const apitypes::ConnectRequest&) {
    return std::pair{std::vector<apitypes::DirectProbe>{}, false};
  };
  return o;
}

// Signs in as a@b.c with the code the fake account service sent.
inline void SignIn(App& app, fakeservice::AccountService& acc) {
  ASSERT_TRUE(app.RequestCode("a@b.c"));
  auto v = app.Login("a@b.c", acc.CodeFor("a@b.c"));
  ASSERT_TRUE(v && *v);
}

}  // namespace velmo::desktop::testutil
