/*
 * Drives sign-in, the account view, sign-out and registering again through the app against a fake
 * service. The fixture holds the app, the service and its accounts; a test calls an App method and
 * then compares what is kept in memory, the token the API client holds and the files on disk.
 * Replies the fake accounts would not give are put in with Script before the call. Several tests
 * build on the state left by their earlier steps, so the order of steps within a test matters.
 */
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "desktop/core/app.h"
#include "desktop/core/accounttest.h"
#include "desktop/core/testutil.h"
#include "desktop/core/texts.h"
#include "device/fs.h"
#include "fakeservice/account.h"
#include "fakeservice/catalogue.h"

#include <nlohmann/json.hpp>

namespace velmo::desktop {
namespace {

namespace fs = std::filesystem;
using fakeservice::ErrorAnswer;
using ::testing::HasSubstr;
using ::testing::Not;

struct SignIn : testutil::AppOnService {
  std::string Files() {
    std::string all;
    for (const char* f : {"/state.json", "/device.json", "/logs/velmo.log"})
      if (auto r = device::ReadFile(dir.Path() + f)) all += *r;
    return all;
  }
  // Counts requests by path alone, whatever their method or answer; the comparison adds 0 or 1. A
  // count of 0 shows that the app refused something without asking the service.
  int Count(const std::string& path) {
    int n = 0;
    for (const auto& r : svc->Requests()) n += r.path == path;
    return n;
  }
};

TEST_F(SignIn, LoginRegistersTheDeviceAndKeepsBothTokens) {
  EXPECT_FALSE(app->signedIn());
  AccountView v = SignedIn();
  EXPECT_EQ(v.Email, "a@b.c");
  EXPECT_EQ(v.Via, "mail");
  ASSERT_EQ(v.Devices.size(), 1u);
  EXPECT_TRUE(v.Devices[0].Me);
  EXPECT_EQ(v.Devices[0].Name, "test-pc");
  EXPECT_TRUE(app->signedIn());
  // The request carried the public key and the trimmed address; never the private key.
  auto login = svc->Requests();
  // Keeps the body of the last login. With no login it stays empty and the first check fails, so
  // the check for the missing private key cannot pass unnoticed on an empty text.
  std::string body;
  for (const auto& r : login)
    if (r.path == "/v1/auth/login") body = r.body;
  EXPECT_THAT(body, HasSubstr("\"email\":\"a@b.c\""));
  EXPECT_THAT(body, HasSubstr(app->id.PublicKey));
  EXPECT_THAT(body, Not(HasSubstr(app->id.PrivateKey)));
  // Read back from the file, not from app->st, so this shows what the next start will find.
  State st = LoadState(app->opts.Paths.State);
  EXPECT_EQ(st.Email, "a@b.c");
  EXPECT_EQ(st.Via, "mail");
  EXPECT_FALSE(st.Session.empty());
  auto id = device::LoadOrCreate(app->opts.Paths.Device);
  EXPECT_EQ(id->DeviceID, acc.Devices()[0].id);
  EXPECT_EQ(app->api->Token(), acc.Devices()[0].token);
  // Neither token reaches the log.
  std::string log = *device::ReadFile(dir.Path() + "/logs/velmo.log");
  EXPECT_THAT(log, HasSubstr("msg=\"signed in\" device=" + acc.Devices()[0].id));
  EXPECT_THAT(log, Not(HasSubstr(st.Session)));
  EXPECT_THAT(log, Not(HasSubstr(acc.Devices()[0].token)));
  EXPECT_THAT(log, Not(HasSubstr(app->id.PrivateKey)));
}

// A sign-in is taken only when it can be kept: an address longer than any
// e-mail address is refused before a request, a reply whose tokens, device
// id or address are longer than can be kept is refused, and so is one whose
// state the file does not take. Each leaves the computer signed out.
TEST_F(SignIn, ASignInThatCannotBeKeptIsRefused) {
  // The tail is 5 bytes, so the whole is one over the limit: 250 + 5 = 255 against 254.
  const std::string longAddress = std::string(kMaxEmailBytes - 4, 'a') + "@b.cc";  // 255 bytes
  EXPECT_EQ(app->RequestCode(longAddress).error().Text(), Cat("bad_email|", texts::kEmailTooLong));
  EXPECT_EQ(app->Login(longAddress, "1").error().Text(), Cat("bad_email|", texts::kEmailTooLong));
  EXPECT_EQ(Count("/v1/auth/code"), 0);
  EXPECT_EQ(Count("/v1/auth/login"), 0);

  auto reply = [](std::size_t session, std::size_t id, std::size_t token, std::size_t address) {
    return Cat(R"({"token":")", std::string(session, 's'), R"(","account":{"email":"a@b.c"},"device":{"device_id":")",
               std::string(id, 'i'), R"(","token":")", std::string(token, 't'), R"(","address":")",
               std::string(address, '1'), R"("}})");
  };
  // One field at a time is a single byte over its limit and the rest are 8 long, so each reply can
  // fail only by the field it is named for.
  const std::pair<const char*, std::string> replies[] = {
      {"session token", reply(kMaxTokenBytes + 1, 8, 8, 8)},
      {"device id", reply(8, kMaxIDBytes + 1, 8, 8)},
      {"device token", reply(8, 8, kMaxTokenBytes + 1, 8)},
      {"address", reply(8, 8, 8, kMaxIDBytes + 1)},
  };
  for (const auto& [what, body] : replies) {
    SCOPED_TRACE(what);
    svc->Script("POST", "/v1/auth/login", fakeservice::Answer{.body = body});
    auto r = app->Login("a@b.c", "1");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Text().starts_with("error|Вход: ")) << r.error().Text();
    EXPECT_FALSE(app->signedIn());
    EXPECT_EQ(LoadState(app->opts.Paths.State).Session, "");
    EXPECT_EQ(app->id.Token, "");
  }

  svc->Script("POST", "/v1/auth/login", fakeservice::Answer{.body = reply(8, 8, 8, 8)});
  // The scripted reply is good, so only the save can fail: a folder with something in it stands
  // where the temporary state file would be written.
  fs::create_directories(app->opts.Paths.State + ".tmp/x");
  auto r = app->Login("a@b.c", "1");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("not_saved|")) << r.error().Text();
  EXPECT_FALSE(app->signedIn());
  EXPECT_EQ(app->id.DeviceID, "");
  EXPECT_EQ(app->api->Token(), "");
}

TEST_F(SignIn, WrongAndExpiredCodesPassTheServicesWordsThrough) {
  ASSERT_TRUE(app->RequestCode("a@b.c"));
  auto r = app->Login("a@b.c", "000000");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "code_invalid|Неверный код");
  ASSERT_TRUE(app->RequestCode("a@b.c"));
  const std::string code = acc.CodeFor("a@b.c");
  acc.ExpireCodes();
  r = app->Login("a@b.c", code);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "code_expired|Код устарел, запросите новый");
  EXPECT_FALSE(app->signedIn());
  EXPECT_EQ(LoadState(app->opts.Paths.State).Session, "");

  // App checks only the length of an address, so this one gets past it and is turned down further
  // on.
  auto bad = app->RequestCode("nobody");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "bad_email|Проверьте адрес почты");
  acc.Refuse("x@y.z");
  // The address was refused without spaces; the match shows that CodeStatus trims it first.
  auto cs = app->CodeStatus(" x@y.z ");
  ASSERT_TRUE(cs);
  EXPECT_EQ(cs->Status, "refused");
  EXPECT_TRUE(cs->Mailbox);
}

TEST_F(SignIn, ALoginWithoutARegistrationStoresNothing) {
  // A good session token with no device part: Login must stop before it reads the device's fields.
  svc->Script("POST", "/v1/auth/login", fakeservice::Answer{.status = 200, .body = R"({"token":"s","account":{"email":"a@b.c"}})"});
  auto r = app->Login("a@b.c", "1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "error|Сервер не добавил компьютер, попробуйте ещё раз");
  EXPECT_FALSE(app->signedIn());
  EXPECT_EQ(app->st.Session, "");
}

TEST_F(SignIn, ALoginReplyWithAnEmptyCredentialIsMalformedAndStoresNothing) {
  // In order, the session token, device id, device token and address are empty, each with the
  // other three filled, so a check dropped from Login shows up as one failing reply.
  const char* replies[] = {
      R"({"token":"","account":{"email":"a@b.c"},"device":{"device_id":"d1","token":"dt","address":"10.77.0.5"}})",
      R"({"token":"s","account":{"email":"a@b.c"},"device":{"device_id":"","token":"dt","address":"10.77.0.5"}})",
      R"({"token":"s","account":{"email":"a@b.c"},"device":{"device_id":"d1","token":"","address":"10.77.0.5"}})",
      R"({"token":"s","account":{"email":"a@b.c"},"device":{"device_id":"d1","token":"dt","address":""}})",
  };
  for (const char* reply : replies) {
    SCOPED_TRACE(reply);
    svc->Script("POST", "/v1/auth/login", fakeservice::Answer{.status = 200, .body = reply});
    auto r = app->Login("a@b.c", "1");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Text(), HasSubstr("error|Вход: "));
    EXPECT_EQ(app->st.Session, "");
    EXPECT_EQ(app->id.DeviceID, "");
    EXPECT_EQ(app->id.Token, "");
    EXPECT_EQ(app->id.Address, "");
    EXPECT_EQ(LoadState(app->opts.Paths.State).Session, "");
  }
}

TEST_F(SignIn, AnAccountWithoutDevicesListsThemAsAnEmptyArray) {
  EXPECT_EQ(EncodeAccount(AccountView{.Email = "a@b.c", .Via = "mail"}), R"({"email":"a@b.c","via":"mail","devices":[]})");
}

TEST_F(SignIn, AccountSignsOutOnAnExpiredSessionOrAMissingComputer) {
  auto none = app->Account();
  // Two layers: the result holds no error, and the optional in it is empty. Being signed out is
  // not a failure.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_EQ(Count("/v1/account"), 0);

  SignedIn();
  // The session stays good, so the request succeeds and the sign-out comes from the list lacking
  // this device's id.
  acc.DropDevice(app->id.DeviceID);
  auto gone = app->Account();
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_FALSE(app->signedIn());
  EXPECT_EQ(app->id.DeviceID, "");
  EXPECT_EQ(LoadState(app->opts.Paths.State).Email, "a@b.c");  // the address stays

  SignedIn();
  acc.ExpireSessions();
  auto expired = app->Account();
  ASSERT_TRUE(expired);
  EXPECT_FALSE(*expired);
  EXPECT_FALSE(app->signedIn());
  // Both sign-outs return the same empty view; the log line tells that this one came from the
  // refused session.
  EXPECT_THAT(*device::ReadFile(dir.Path() + "/logs/velmo.log"), HasSubstr("msg=\"session expired\""));
}

TEST_F(SignIn, RemoveDeviceAndLogout) {
  auto r = app->RemoveDevice("dev-9");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unauthorized|Войдите снова");
  SignedIn();
  // The session is good here, so the refusal is the service's own answer and passes through with
  // its code.
  r = app->RemoveDevice("dev-404");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "not_found|Такого компьютера нет");
  ASSERT_TRUE(app->RemoveDevice(app->id.DeviceID));
  EXPECT_TRUE(app->signedIn());  // takes effect at the next Account
  EXPECT_FALSE(*app->Account());
  EXPECT_FALSE(app->signedIn());

  SignedIn();
  app->Logout();
  EXPECT_FALSE(app->signedIn());
  EXPECT_EQ(app->api->Token(), "");
  // One, though the computer was signed out twice: the sign-out through Account sends no logout
  // request.
  EXPECT_EQ(Count("/v1/auth/logout"), 1);
  // Without the network the sign-out still happens.
  SignedIn();
  App& a = *app;
  // Nothing is expected to listen on that port, so the logout request fails. The session is
  // dropped all the same.
  a.api = apiclient::Client::New("http://127.0.0.1:1", a.id.Token, apiclient::ClientOptions{.fallback_dns = {}});
  a.Logout();
  EXPECT_FALSE(a.signedIn());
  EXPECT_FALSE(*a.Account());
}

TEST_F(SignIn, ReRegistration) {
  auto r = app->reRegister();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "not signed in");

  SignedIn();
  const std::string old = app->id.DeviceID;
  ASSERT_TRUE(app->reRegister());
  EXPECT_NE(app->id.DeviceID, old);
  EXPECT_EQ(app->api->Token(), acc.Devices().back().token);
  EXPECT_EQ(device::LoadOrCreate(app->opts.Paths.Device)->DeviceID, app->id.DeviceID);

  // A reply that could not be kept is refused before anything of it is
  // taken: the device file, the identity and the client's token stay.
  const std::string before = *device::ReadFile(app->opts.Paths.Device);
  // A copy, so the loop below compares against the identity as it was before the refused replies.
  const auto identity = app->id;
  auto reg = [](std::size_t id, std::size_t token, std::size_t address) {
    return Cat(R"({"device_id":")", std::string(id, 'i'), R"(","token":")", std::string(token, 't'),
               R"(","address":")", std::string(address, '1'), R"("})");
  };
  // 2 << 20 is 2,097,152 bytes; the device id and the address are one byte over kMaxIDBytes.
  const std::pair<const char*, std::string> replies[] = {
      {"a 2 MiB device token", reg(8, 2 << 20, 8)},
      {"device id", reg(kMaxIDBytes + 1, 8, 8)},
      {"address", reg(8, 8, kMaxIDBytes + 1)},
  };
  for (const auto& [what, body] : replies) {
    SCOPED_TRACE(what);
    svc->Script("POST", "/v1/devices", fakeservice::Answer{.body = body});
    r = app->reRegister();
    ASSERT_FALSE(r);
    // The code survives because reRegister returns keepable's error as it is, without turning it
    // into a message for the screen.
    EXPECT_EQ(r.error().Code(), Errc::Protocol) << r.error().Text();
    EXPECT_EQ(*device::ReadFile(app->opts.Paths.Device), before);
    EXPECT_EQ(app->id.Token, identity.Token);
    EXPECT_EQ(app->id.DeviceID, identity.DeviceID);
    EXPECT_EQ(app->api->Token(), identity.Token);
    EXPECT_TRUE(app->signedIn());
  }

  acc.ExpireSessions();
  svc->Script("POST", "/v1/devices", fakeservice::Answer{.status = 401, .body = R"({"error":{"code":"unauthorized","message":"x"}})"});
  r = app->reRegister();
  ASSERT_FALSE(r);
  // The text is reRegister's own: the service's message was x.
  EXPECT_EQ(r.error().Text(), "unauthorized|Вход устарел, войдите снова");
  EXPECT_FALSE(app->signedIn());
}

}  // namespace
}  // namespace velmo::desktop
