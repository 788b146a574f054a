// The client of the service's API: HTTPS requests with JSON bodies under one
// base address, with the device token or a caller's session token, each
// request bounded by 15 s (a caller's earlier deadline shortens that, never
// lengthens it) and ended promptly when the caller's context ends.
//
// One Client serves every task at once. Its token is the only state that
// changes; each request reads it once, under a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/errors.h"
#include "apiclient/http.h"
#include "apitypes/apitypes.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/netaddr.h"
#include "rules/game.h"

namespace velmo::apiclient {

// Every request, from connecting to the last byte of the answer.
inline constexpr Duration kRequestTimeout = std::chrono::seconds(15);
// Bytes of an error answer read for its error record.
inline constexpr std::size_t kErrorBodyLimit = 64 * 1024;
// Bytes of a picture kept; a longer one is cut there.
inline constexpr std::size_t kIconLimit = 1024 * 1024;
// Bytes of any other answer read at most.
inline constexpr std::size_t kAnswerLimit = 32 * 1024 * 1024;

// The public resolvers asked in turn when the system cannot resolve the
// service's name.
std::vector<AddrPort> DefaultFallbackDNS();

struct ClientOptions {
  // The HTTP exchange; by default the system's transport (transport.h) with fallback_dns.
  std::shared_ptr<HTTPTransport> http;
  // Resolvers for the default transport; empty turns the fallback off.
  std::vector<AddrPort> fallback_dns = DefaultFallbackDNS();
};

class Client {
 public:
  // base with every trailing "/" cut; token may be empty. Sends nothing.
  Client(std::string_view base, std::string token, ClientOptions opts = {});
  static std::shared_ptr<Client> New(std::string_view base, std::string token, ClientOptions opts = {});

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& BaseURL() const { return base_; }
  // The device token of the calls that need one.
  std::string Token() const;
  void SetToken(std::string token);

  // ---- sign-in and account (no token, or the caller's session token) ----
  Result<void> RequestCode(const Context& ctx, const std::string& email);
  Result<apitypes::CodeStatus> CodeStatus(const Context& ctx, const std::string& email);
  Result<apitypes::LoginResponse> Login(const Context& ctx, const std::string& email, const std::string& code,
                                        const std::string& public_key, const std::string& device_name);
  Result<void> Logout(const Context& ctx, const std::string& session);
  Result<apitypes::AccountInfo> Account(const Context& ctx, const std::string& session);
  Result<void> DeleteAccountDevice(const Context& ctx, const std::string& session, const std::string& id);
  Result<apitypes::RegisterResponse> RegisterWithSession(const Context& ctx, const std::string& session,
                                                         const std::string& public_key, const std::string& name);
  // The same request with any token.
  Result<apitypes::RegisterResponse> Register(const Context& ctx, const std::string& token,
                                              const std::string& public_key, const std::string& name);

  // ---- catalogue and the service's network (no token) ----
  Result<std::vector<apitypes::GameSummary>> Library(const Context& ctx);
  Result<std::vector<apitypes::GameSummary>> Games(const Context& ctx);
  // A game's rules; nullopt when the service has nothing newer than version
  // (HTTP 304). A version of 0 asks for the current rules.
  Result<std::optional<rules::Game>> Rules(const Context& ctx, const std::string& id, std::int64_t version);
  // A game's picture: at most kIconLimit bytes.
  Result<std::string> Icon(const Context& ctx, const std::string& id, const std::string& version);
  Result<std::vector<apitypes::EdgeInfo>> Edges(const Context& ctx);
  Result<apitypes::NetworkInfo> Network(const Context& ctx);
  Result<apitypes::ClientConfig> Config(const Context& ctx);

  // ---- the device's own calls (device token) ----
  Result<apitypes::ConnectResponse> Connect(const Context& ctx, const apitypes::ConnectRequest& req);
  Result<void> Disconnect(const Context& ctx);
  // The same under a token of the caller's (a session's disconnect goes
  // under the token it connected with, whatever the client holds by then).
  Result<apitypes::ConnectResponse> Connect(const Context& ctx, const apitypes::ConnectRequest& req,
                                            const std::string& token);
  Result<void> Disconnect(const Context& ctx, const std::string& token);
  Result<apitypes::EstimateResponse> Estimate(const Context& ctx, const apitypes::EstimateRequest& req);
  Result<apitypes::LearnResponse> Learn(const Context& ctx, const apitypes::LearnRequest& req);
  // The state of a learn request, by the game id its answer gave.
  Result<apitypes::LearnResponse> LearnStatus(const Context& ctx, const std::string& game);
  Result<std::vector<apitypes::ScoutTarget>> ScoutTargets(const Context& ctx);
  Result<void> Scout(const Context& ctx, const apitypes::ScoutReport& report);
  Result<void> Match(const Context& ctx, const apitypes::MatchReport& report);
  Result<apitypes::ReportResponse> Report(const Context& ctx, const apitypes::ReportRequest& req);

 private:
  // Decodes a success's body into the answer record.
  using Decoder = std::function<Result<void>(std::string_view body)>;

  // One request: the status of the answer, or the failure (a transport
  // failure, the service's error record, a decoding failure). A success is a
  // 2xx or 304; any other status below 400 is an Errc::Protocol failure.
  // Without a decoder the body of a success is not used; 204 and 304 never
  // decode.
  Result<int> doRequest(const Context& ctx, const char* method, const std::string& path, const std::string& token,
                        const std::optional<std::string>& body, const Decoder& decode);
  template <class T>
  Result<T> getJSON(const Context& ctx, const char* method, const std::string& path, const std::string& token,
                    const std::optional<std::string>& body);

  std::string base_;
  std::shared_ptr<HTTPTransport> http_;
  mutable std::mutex mu_;
  std::string token_;
};

}  // namespace velmo::apiclient
