// Sign-in by e-mail code, the account screen and the device's registration.
#include <tuple>

#include "apiclient/errors.h"
#include "base/jsonx.h"
#include "desktop/core/app.h"
#include "desktop/core/osname.h"
#include "desktop/core/texts.h"

namespace velmo::desktop {

template <class IO>
void Visit(IO& io, DeviceView& r) {
  io("id", r.ID);
  io("name", r.Name);
  io("created", r.Created);
  io("connected", r.Connected);
  io("me", r.Me);
}

template <class IO>
void Visit(IO& io, AccountView& r) {
  io("email", r.Email);
  io("via", r.Via);
  io("staff", r.Staff, json::kOmitEmpty);
  io("devices", r.Devices, json::kArray);
  io("os", r.OS, json::kOmitEmpty);
}

}  // namespace velmo::desktop

VELMO_JSON(velmo::desktop::DeviceView)
VELMO_JSON(velmo::desktop::AccountView)

namespace velmo::desktop {

namespace {

// A context of its own time limit, cancelled when it goes.
struct Scope {
  ContextPtr ctx;
  CancelFunc cancel;
  // The clock starts here, so a Scope is made right before the request it limits. Its parent is
  // the background context, not one of a caller's.
  explicit Scope(Duration d) { std::tie(ctx, cancel) = Context::WithTimeout(Context::Background(), d); }
  ~Scope() { cancel(); }
  const Context& operator*() const { return *ctx; }
};

std::string Trimmed(const std::string& s) { return std::string(TrimSpace(s)); }

// An address the state can keep: no e-mail address is longer.
Result<std::string> Address(const std::string& s) {
  std::string a = Trimmed(s);
  if (a.size() > kMaxEmailBytes) return Fail(UIFail("bad_email", texts::kEmailTooLong));
  return a;
}

}  // namespace

std::string EncodeAccount(const AccountView& v) { return ToJSON(v); }

// Both halves are needed: the account's session and this device's own token. The caller holds mu.
bool App::signedInLocked() { return !st.Session.empty() && !id.Token.empty(); }

bool App::signedIn() {
  std::lock_guard lk(mu);
  return signedInLocked();
}

void App::forget() {
  std::lock_guard lk(mu);
  forgetLocked();
}

// The caller holds mu. The session, the device's credentials, the client's token and the cached
// view go together, so none outlives the others. st.Email and id.PublicKey are not touched, so the
// next Login sends the same key. A failed save of the device file is only logged, and the sign-out
// holds in memory.
void App::forgetLocked() {
  st.Session.clear();
  st.Via.clear();
  id.DeviceID.clear();
  id.Token.clear();
  id.Address.clear();
  api->SetToken("");
  if (auto s = id.Save(opts.Paths.Device); !s) log.Warn("save device", {{"error", s.error()}});
  saveState();
  cache.account.reset();
}

namespace {

// A registration that can be kept: every credential there, none longer than
// the state and the device file take back.
Result<void> keepable(const apitypes::RegisterResponse& d) {
  if (d.DeviceID.empty() || d.Token.empty() || d.Address.empty())
    return Fail(Errc::Protocol, "registration reply without a device id, device token or address");
  if (d.Token.size() > kMaxTokenBytes || d.DeviceID.size() > kMaxIDBytes || d.Address.size() > kMaxIDBytes)
    return Fail(Errc::Protocol, "registration reply with a device token, id or address too long to keep");
  return Ok();
}

}  // namespace

// Callers hold mu and have checked the reply's fields, since nothing is checked here. The client
// gets the new token even when the file cannot be written, so the running program carries on with
// the new registration.
void App::adoptDevice(const apitypes::RegisterResponse& r) {
  id.DeviceID = r.DeviceID;
  id.Token = r.Token;
  id.Address = r.Address;
  api->SetToken(r.Token);
  if (auto s = id.Save(opts.Paths.Device); !s) log.Warn("save device", {{"error", s.error()}});
}

Result<void> App::RequestCode(const std::string& email_in) {
  auto email = Address(email_in);
  if (!email) return Fail(email.error());
  Scope ctx(std::chrono::seconds(15));
  if (auto r = api->RequestCode(*ctx, *email); !r) return Fail(apiFail(r.error(), texts::kCodeNotSent));
  log.Info("sign-in code requested");
  return Ok();
}

Result<apitypes::CodeStatus> App::CodeStatus(const std::string& email_in) {
  auto email = Address(email_in);
  if (!email) return Fail(email.error());
  Scope ctx(std::chrono::seconds(10));
  auto r = api->CodeStatus(*ctx, *email);
  if (!r) return Fail(apiFail(r.error(), texts::kCodeLetter));
  return *r;
}

// The reply is checked in full before anything is stored; then the session is saved, the device
// adopted, and the view fetched by Account. An error from that last step comes after the sign-in
// was stored, so signedIn can be true although this failed.
Result<std::optional<AccountView>> App::Login(const std::string& email_in, const std::string& code) {
  auto address = Address(email_in);
  if (!address) return Fail(address.error());
  const std::string email = std::move(*address);
  std::string key;
  {
    // The key is copied and mu released before the request, which may take 20 seconds and would
    // hold up others waiting for the lock.
    std::lock_guard lk(mu);
    key = id.PublicKey;
  }
  const std::string name = deviceName();
  apitypes::LoginResponse resp;
  {
    Scope ctx(std::chrono::seconds(20));
    auto r = api->Login(*ctx, email, code, key, name);
    if (!r) return Fail(apiFail(r.error(), texts::kSignInStep));
    resp = std::move(*r);
  }
  if (!resp.Device) return Fail(UIFail("error", texts::kNotRegistered));
  if (resp.Token.empty() || resp.Device->DeviceID.empty() || resp.Device->Token.empty() || resp.Device->Address.empty())
    return Fail(apiFail(Error(Errc::Protocol, "sign-in reply without a session token, device id, device token or address"),
                        texts::kSignInStep));
  // What cannot be kept is not taken: the sign-in would be gone at the next
  // start, and the state it fills would not save.
  if (resp.Token.size() > kMaxTokenBytes || resp.Device->Token.size() > kMaxTokenBytes ||
      resp.Device->DeviceID.size() > kMaxIDBytes || resp.Device->Address.size() > kMaxIDBytes)
    return Fail(apiFail(Error(Errc::Protocol, "sign-in reply with a token, device id or address too long to keep"),
                        texts::kSignInStep));
  {
    std::lock_guard lk(mu);
    // The state goes first because its failure ends the sign-in: returning here leaves the device
    // identity and the client's token as they were. In the other order the device would be taken
    // without a session.
    auto kept = changeStateLocked([&](State& s) {
      s.Session = resp.Token;
      s.Email = email;
      s.Via = "mail";
      return Ok();
    });
    if (!kept) return Fail(kept.error());
    adoptDevice(*resp.Device);
  }
  log.Info("signed in", {{"device", resp.Device->DeviceID}});
  return Account();
}

// Three outcomes: a view; an empty optional when this computer is not, or no longer, signed in; an
// error when the request failed for another reason, which leaves the sign-in alone.
Result<std::optional<AccountView>> App::Account() {
  std::string session;
  {
    std::lock_guard lk(mu);
    session = st.Session;
  }
  if (session.empty()) return std::optional<AccountView>{};
  apitypes::AccountInfo info;
  {
    Scope ctx(std::chrono::seconds(15));
    auto r = api->Account(*ctx, session);
    if (!r) {
      if (apiclient::IsUnauthorized(r.error())) {
        log.Info("session expired");
        forget();
        return std::optional<AccountView>{};
      }
      return Fail(apiFail(r.error(), texts::kAccountStep));
    }
    info = std::move(*r);
  }
  std::lock_guard lk(mu);
  AccountView v{.Email = info.Email, .Via = st.Via.empty() ? "mail" : st.Via, .Staff = info.Staff, .Devices = {}, .OS = std::string(buildOSName())};
  bool listed = false;
  for (const auto& d : info.Devices) {
    // The test for an empty id keeps a computer without a registration from matching a listed
    // device whose id is empty too.
    bool me = !id.DeviceID.empty() && d.ID == id.DeviceID;
    listed = listed || me;
    v.Devices.push_back(DeviceView{.ID = d.ID, .Name = d.Name, .Created = d.Created, .Connected = d.Connected, .Me = me});
  }
  // With id d1 and a list of d2 and d3, listed stays false and the sign-in is dropped. mu is held
  // already, hence forgetLocked. An empty own id skips this.
  if (!id.DeviceID.empty() && !listed) {
    log.Info("this computer was signed out on the account");
    forgetLocked();
    return std::optional<AccountView>{};
  }
  // Encoded before the next line moves v away.
  cache.account = EncodeAccount(v);
  return std::optional<AccountView>(std::move(v));
}

Result<void> App::RemoveDevice(const std::string& device) {
  std::string session;
  {
    std::lock_guard lk(mu);
    session = st.Session;
  }
  if (session.empty()) return Fail(UIFail("unauthorized", texts::kSignInAgain));
  Scope ctx(std::chrono::seconds(15));
  if (auto r = api->DeleteAccountDevice(*ctx, session, device); !r)
    return Fail(apiFail(r.error(), texts::kDetachComputer));
  log.Info("device signed out", {{"device", device}});
  return Ok();
}

void App::Logout() {
  // Nothing of the account runs on after it. The sessions stop first, while
  // the device's token still carries their disconnect.
  if (opts.env.hooks.endSessions) opts.env.hooks.endSessions(*this);
  std::string session;
  {
    std::lock_guard lk(mu);
    session = st.Session;
  }
  if (!session.empty()) {
    Scope ctx(std::chrono::seconds(10));
    // A session the service no longer knows counts as ended. Other failures are logged, and forget
    // below runs either way, so signing out works offline.
    if (auto r = api->Logout(*ctx, session); !r && !apiclient::IsUnauthorized(r.error()))
      log.Warn("logout", {{"error", r.error()}});
  }
  forget();
  log.Info("signed out");
}

Result<void> App::reRegister() { return reRegister(*Context::Background()); }

// Replaces the device's registration under the session already there; the session itself stays. A
// refused session signs out, while other failures keep the old registration.
Result<void> App::reRegister(const Context& within) {
  std::string session, key;
  {
    std::lock_guard lk(mu);
    session = st.Session;
    key = id.PublicKey;
  }
  if (session.empty()) return Fail(Errc::Invalid, "not signed in");
  const std::string name = deviceName();
  apitypes::RegisterResponse reg;
  {
    // Ends after 15 seconds or with within, whichever is first. shared_from_this needs a context
    // owned by a shared_ptr; one on the stack would throw.
    auto [ctx, cancel] =
        Context::WithTimeout(std::const_pointer_cast<Context>(within.shared_from_this()), std::chrono::seconds(15));
    auto r = api->RegisterWithSession(*ctx, session, key, name);
    cancel();
    if (!r) {
      if (apiclient::IsUnauthorized(r.error())) {
        forget();
        return Fail(UIFail("unauthorized", kExpiredMsg));
      }
      return Fail(r.error());
    }
    reg = std::move(*r);
  }
  // Every re-registration (a report's, a start's, a forecast's, a
  // failover's) comes here: what could not be kept is not taken.
  if (auto ok = keepable(reg); !ok) return Fail(ok.error());
  {
    std::lock_guard lk(mu);
    adoptDevice(reg);
  }
  log.Info("device registered again", {{"device", reg.DeviceID}});
  return Ok();
}

}  // namespace velmo::desktop
