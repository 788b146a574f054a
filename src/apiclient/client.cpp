/*
 * Turns each API operation into one HTTP exchange, and the answer into a record or an error.
 * Operations with a JSON answer mostly go through getJSON, which gives doRequest a decoder and
 * then checks the fields the record needs. Those without an answer call doRequest with a null
 * decoder, Rules brings a decoder of its own, and Icon talks to the transport directly. The device
 * token is copied out under the mutex before a request is built, so the lock is not held while the
 * network is awaited.
 */
#include "apiclient/client.h"

#include "apiclient/transport.h"
#include "apiclient/escape.h"
#include "apitypes/required.h"
#include "base/json.h"
#include "base/strings.h"

namespace velmo::apiclient {
namespace {

using apitypes::ToError;

std::string Encode(const auto& record) { return ToJSON(record); }

// False for a type in general and true for a vector with whatever allocator; DecodeAnswer asks it
// at compile time whether null is acceptable.
template <class T>
struct IsList : std::false_type {};
template <class T, class A>
struct IsList<std::vector<T, A>> : std::true_type {};

// Decodes a success's body into an answer. A list may come as null (the
// service writes an empty list so), but a record may not: a null in its place
// is as malformed as any other body that is not the record.
template <class T>
Result<T> DecodeAnswer(std::string_view text) {
  // Trimming first means that " null\n" is refused like a bare null. For a list this branch is not
  // compiled, and null goes on to FromJSON.
  if constexpr (!IsList<T>::value)
    if (TrimSpace(text) == "null") return Fail(Errc::Protocol, "null instead of a record");
  return FromJSON<T>(text);
}

// The service's error record in the body of a success: a service that says
// no under status 200 still says no. Only a body that names the key is
// parsed a second time.
std::optional<apitypes::Error> ErrorIn(std::string_view body, int status) {
  // The search is only a cheap filter. A hit on an "error" nested deeper, as in
  // {"regions":[{"error":"no data"}]}, costs a second parse, which then finds no record at the top
  // level.
  if (body.find("\"error\"") == std::string_view::npos) return std::nullopt;
  auto env = FromJSON<apitypes::ErrorBody>(body);
  // A body that does not parse is not reported from here: the caller's decoder will refuse it, or,
  // without a decoder, it does not matter.
  if (!env || !env->Error) return std::nullopt;
  apitypes::Error e = *env->Error;
  e.Status = status;
  // An error must keep a code that callers can compare, so a record without one under status 200
  // gets "http_200".
  if (e.Code.empty()) e.Code = Cat("http_", status);
  return e;
}

// Holds only for records that have a Lacking overload; getJSON compiles its check of required
// fields for these and skips it for the rest.
template <class T>
concept HasRequired = requires(const T& r) { apitypes::Lacking(r); };

}  // namespace

std::vector<AddrPort> DefaultFallbackDNS() {
  return {AddrPort(IPAddr::V4(77, 88, 8, 8), 53), AddrPort(IPAddr::V4(1, 1, 1, 1), 53)};
}

Client::Client(std::string_view base, std::string token, ClientOptions opts) : token_(std::move(token)) {
  while (base.ends_with('/')) base.remove_suffix(1);
  base_ = std::string(base);
  http_ = opts.http ? std::move(opts.http) : NewTransport(TransportOptions{.fallback_dns = std::move(opts.fallback_dns)});
}

std::shared_ptr<Client> Client::New(std::string_view base, std::string token, ClientOptions opts) {
  return std::make_shared<Client>(base, std::move(token), std::move(opts));
}

// Returns a copy, because a reference would be read after the lock is released, while SetToken may
// be replacing the string.
std::string Client::Token() const {
  std::lock_guard lk(mu_);
  return token_;
}

void Client::SetToken(std::string token) {
  std::lock_guard lk(mu_);
  token_ = std::move(token);
}

// The checks run in a fixed order: transport failure, status of 400 or more, other non-success,
// error record inside a success, and only then decoding. Each relies on the earlier ones having
// returned. The status is handed back so that getJSON can name it in an error of its own.
Result<int> Client::doRequest(const Context& ctx, const char* method, const std::string& path,
                              const std::string& token, const std::optional<std::string>& body,
                              const Decoder& decode) {
  HTTPRequest req;
  req.method = method;
  req.url = base_ + path;
  if (body) req.headers.emplace_back("Content-Type", "application/json");
  // An empty token means no Authorization header at all, not an empty bearer; the operations that
  // need no token pass "".
  if (!token.empty()) req.headers.emplace_back("Authorization", "Bearer " + token);
  req.body = body;
  // A success without an answer record is read only so far, and only so that
  // its connection can serve the next request.
  req.limit = decode ? kAnswerLimit : kErrorBodyLimit;
  req.error_limit = kErrorBodyLimit;
  req.timeout = kRequestTimeout;

  auto resp = http_->Do(ctx, req);
  if (!resp) return Fail(resp.error());
  const int status = resp->status;
  if (status >= 400) {
    // Whatever is not an error record, such as a proxy's HTML page, a record cut at the limit or
    // {"error":null}, becomes an error made from the status, with the trimmed body as its message.
    auto env = FromJSON<apitypes::ErrorBody>(resp->body);
    apitypes::Error e;
    if (env && env->Error) {
      e = *env->Error;
      e.Status = status;
    } else {
      e = apitypes::Error::FromStatus(status, std::string(TrimSpace(resp->body)));
    }
    return Fail(ToError(e));
  }
  // What is neither a success nor "not modified" is no answer: a redirect is
  // not followed and its body is not the record asked for.
  if (status < 200 || (status >= 300 && status != 304))
    return Fail(Errc::Protocol, Cat(method, " ", path, ": unexpected HTTP status ", status));
  // This runs without a decoder too, so a Disconnect answered 200 with an error record fails
  // instead of passing for done.
  if (status != 204 && status != 304)
    if (auto e = ErrorIn(resp->body, status)) return Fail(ToError(*e));
  // Must come before the test of cut: without a decoder the body is read only up to
  // kErrorBodyLimit, and a longer one is still a success.
  if (!decode || status == 204 || status == 304) return status;
  // Tested before decoding, so that the error names the limit and not a syntax error at the place
  // of the cut.
  if (resp->cut)
    return Fail(Errc::Protocol, Cat("decode ", method, " ", path, ": answer longer than ", kAnswerLimit, " bytes"));
  if (auto r = decode(resp->body); !r) return Fail(Error::Wrap(Errc::Protocol, Cat("decode ", method, " ", path), r.error()));
  return status;
}

// The answer starts as an empty record and stays so after 204 or 304. That is a valid result for
// most types, but one with required fields is then refused: a connect answered 204 fails with
// "http_204".
template <class T>
Result<T> Client::getJSON(const Context& ctx, const char* method, const std::string& path, const std::string& token,
                          const std::optional<std::string>& body) {
  T out{};
  // Capturing out by reference is sound because doRequest calls the decoder before it returns and
  // does not keep it.
  auto decode = [&out](std::string_view text) -> Result<void> {
    auto r = DecodeAnswer<T>(text);
    if (!r) return Fail(r.error());
    out = std::move(*r);
    return Ok();
  };
  auto st = doRequest(ctx, method, path, token, body, decode);
  if (!st) return Fail(st.error());
  // An answer without what its record needs is refused here, as the
  // service's failure, not left to fail later as something else.
  if constexpr (HasRequired<T>)
    if (std::string what = apitypes::Lacking(out); !what.empty())
      return Fail(ToError(apitypes::Error::FromStatus(*st, Cat(method, " ", path, ": the answer has no usable ", what))));
  return out;
}

// ---- sign-in and account ----

Result<void> Client::RequestCode(const Context& ctx, const std::string& email) {
  // The nullptr makes an empty Decoder, which doRequest tests as false.
  auto st = doRequest(ctx, "POST", "/v1/auth/code", "", Encode(apitypes::CodeRequest{.Email = email}), nullptr);
  if (!st) return Fail(st.error());
  return Ok();
}

Result<apitypes::CodeStatus> Client::CodeStatus(const Context& ctx, const std::string& email) {
  return getJSON<apitypes::CodeStatus>(ctx, "GET", "/v1/auth/code/status?email=" + EscapeQuery(email), "",
                                       std::nullopt);
}

Result<apitypes::LoginResponse> Client::Login(const Context& ctx, const std::string& email, const std::string& code,
                                              const std::string& public_key, const std::string& device_name) {
  apitypes::LoginRequest req{.Email = email, .Code = code, .PublicKey = public_key, .DeviceName = device_name};
  return getJSON<apitypes::LoginResponse>(ctx, "POST", "/v1/auth/login", "", Encode(req));
}

Result<void> Client::Logout(const Context& ctx, const std::string& session) {
  auto st = doRequest(ctx, "POST", "/v1/auth/logout", session, std::nullopt, nullptr);
  if (!st) return Fail(st.error());
  return Ok();
}

Result<apitypes::AccountInfo> Client::Account(const Context& ctx, const std::string& session) {
  return getJSON<apitypes::AccountInfo>(ctx, "GET", "/v1/account", session, std::nullopt);
}

Result<void> Client::DeleteAccountDevice(const Context& ctx, const std::string& session, const std::string& id) {
  // Escaped as one path segment, so an id with "/", "?" or "#" cannot change the path: "../x?y#z"
  // is sent as "..%2Fx%3Fy%23z".
  auto st = doRequest(ctx, "DELETE", "/v1/account/devices/" + EscapeSegment(id), session, std::nullopt, nullptr);
  if (!st) return Fail(st.error());
  return Ok();
}

Result<apitypes::RegisterResponse> Client::RegisterWithSession(const Context& ctx, const std::string& session,
                                                               const std::string& public_key,
                                                               const std::string& name) {
  return Register(ctx, session, public_key, name);
}

Result<apitypes::RegisterResponse> Client::Register(const Context& ctx, const std::string& token,
                                                    const std::string& public_key, const std::string& name) {
  apitypes::RegisterRequest req{.PublicKey = public_key, .Name = name};
  return getJSON<apitypes::RegisterResponse>(ctx, "POST", "/v1/devices", token, Encode(req));
}

// ---- catalogue and network ----

Result<std::vector<apitypes::GameSummary>> Client::Library(const Context& ctx) {
  return getJSON<std::vector<apitypes::GameSummary>>(ctx, "GET", "/v1/games?catalog=1", "", std::nullopt);
}

Result<std::vector<apitypes::GameSummary>> Client::Games(const Context& ctx) {
  return getJSON<std::vector<apitypes::GameSummary>>(ctx, "GET", "/v1/games", "", std::nullopt);
}

// Calls doRequest itself because getJSON would turn a 304 into an empty Game; here out stays
// nullopt unless a body was decoded.
Result<std::optional<rules::Game>> Client::Rules(const Context& ctx, const std::string& id, std::int64_t version) {
  std::string path = Cat("/v1/games/", EscapeSegment(id), "/rules");
  // A version of 0 or less adds no query, while 7 adds "?version=7".
  if (version > 0) path += Cat("?version=", version);
  std::optional<rules::Game> out;
  auto decode = [&out](std::string_view text) -> Result<void> {
    auto r = DecodeAnswer<rules::Game>(text);
    if (!r) return Fail(r.error());
    out = std::move(*r);
    return Ok();
  };
  // 304: nothing newer than version; 204 likewise carries no rules.
  auto st = doRequest(ctx, "GET", path, "", std::nullopt, decode);
  if (!st) return Fail(st.error());
  return out;
}

// Bypasses doRequest because the body is raw bytes: nothing is decoded, no error record is looked
// for, and a picture cut at kIconLimit is returned as far as it was read.
Result<std::string> Client::Icon(const Context& ctx, const std::string& id, const std::string& version) {
  HTTPRequest req;
  req.method = "GET";
  req.url = Cat(base_, "/v1/games/", EscapeSegment(id), "/icon?v=", EscapeQuery(version));
  req.limit = kIconLimit;
  req.error_limit = 0;  // the body of a failure is not read
  req.timeout = kRequestTimeout;
  auto resp = http_->Do(ctx, req);
  if (!resp) return Fail(resp.error());
  // Stricter than doRequest: 204 and 304 fail here too, since neither brings a picture. The code
  // comes from the status alone, for example "http_404".
  if (resp->status != 200) return Fail(ToError(apitypes::Error::FromStatus(resp->status, "no picture")));
  return std::move(resp->body);
}

Result<std::vector<apitypes::EdgeInfo>> Client::Edges(const Context& ctx) {
  return getJSON<std::vector<apitypes::EdgeInfo>>(ctx, "GET", "/v1/edges", "", std::nullopt);
}

Result<apitypes::NetworkInfo> Client::Network(const Context& ctx) {
  return getJSON<apitypes::NetworkInfo>(ctx, "GET", "/v1/network", "", std::nullopt);
}

Result<apitypes::ClientConfig> Client::Config(const Context& ctx) {
  return getJSON<apitypes::ClientConfig>(ctx, "GET", "/v1/config", "", std::nullopt);
}

// ---- the device's own calls ----

Result<apitypes::ConnectResponse> Client::Connect(const Context& ctx, const apitypes::ConnectRequest& req) {
  // The token is read once, here; a SetToken during the exchange counts only from the next call.
  return Connect(ctx, req, Token());
}

Result<apitypes::ConnectResponse> Client::Connect(const Context& ctx, const apitypes::ConnectRequest& req,
                                                  const std::string& token) {
  return getJSON<apitypes::ConnectResponse>(ctx, "POST", "/v1/connect", token, Encode(req));
}

Result<void> Client::Disconnect(const Context& ctx) { return Disconnect(ctx, Token()); }

Result<void> Client::Disconnect(const Context& ctx, const std::string& token) {
  auto st = doRequest(ctx, "POST", "/v1/disconnect", token, std::nullopt, nullptr);
  if (!st) return Fail(st.error());
  return Ok();
}

Result<apitypes::EstimateResponse> Client::Estimate(const Context& ctx, const apitypes::EstimateRequest& req) {
  return getJSON<apitypes::EstimateResponse>(ctx, "POST", "/v1/estimate", Token(), Encode(req));
}

Result<apitypes::LearnResponse> Client::Learn(const Context& ctx, const apitypes::LearnRequest& req) {
  return getJSON<apitypes::LearnResponse>(ctx, "POST", "/v1/learn", Token(), Encode(req));
}

Result<apitypes::LearnResponse> Client::LearnStatus(const Context& ctx, const std::string& game) {
  return getJSON<apitypes::LearnResponse>(ctx, "GET", "/v1/learn/" + EscapeSegment(game), Token(), std::nullopt);
}

Result<std::vector<apitypes::ScoutTarget>> Client::ScoutTargets(const Context& ctx) {
  // Each target is read on its own: one that cannot be read is left out,
  // not the whole list with it.
  auto raw = getJSON<std::vector<RawJSON>>(ctx, "GET", "/v1/scout", Token(), std::nullopt);
  if (!raw) return Fail(raw.error());
  std::vector<apitypes::ScoutTarget> out;
  // An answer of three targets with an unreadable second one gives the first and third, in that
  // order. Only a failure of the whole request or of the outer list fails the call.
  for (const auto& r : *raw)
    if (auto t = FromJSON<apitypes::ScoutTarget>(r.text)) out.push_back(std::move(*t));
  return out;
}

Result<void> Client::Scout(const Context& ctx, const apitypes::ScoutReport& report) {
  auto st = doRequest(ctx, "POST", "/v1/scout", Token(), Encode(report), nullptr);
  if (!st) return Fail(st.error());
  return Ok();
}

Result<void> Client::Match(const Context& ctx, const apitypes::MatchReport& report) {
  auto st = doRequest(ctx, "POST", "/v1/matches", Token(), Encode(report), nullptr);
  if (!st) return Fail(st.error());
  return Ok();
}

Result<apitypes::ReportResponse> Client::Report(const Context& ctx, const apitypes::ReportRequest& req) {
  return getJSON<apitypes::ReportResponse>(ctx, "POST", "/v1/reports", Token(), Encode(req));
}

}  // namespace velmo::apiclient
