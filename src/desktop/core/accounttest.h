// The fixture of the tests that start from an App on the fake service with
// its accounts, and sign in through the App as the page does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "desktop/core/app.h"
#include "desktop/core/testutil.h"
#include "fakeservice/account.h"

namespace velmo::desktop::testutil {

struct AppOnService : ::testing::Test {
  TempDir dir;
  std::unique_ptr<fakeservice::FakeService> svc = std::move(*fakeservice::FakeService::Start());
  fakeservice::AccountService acc{*svc};
  std::shared_ptr<FakeSystem> sys = std::make_shared<FakeSystem>();
  std::unique_ptr<App> app = std::move(*App::New(TestOptions(dir.Path(), svc->URL(), sys)));

  // Requests a code for email and signs in with it (the address given with
  // blanks around it, as a user may type it).
  AccountView SignedIn(const std::string& email = "a@b.c") {
    EXPECT_TRUE(app->RequestCode(email));
    auto v = app->Login(" " + email + " ", acc.CodeFor(email));
    EXPECT_TRUE(v) << v.error().Text();
    EXPECT_TRUE(v && *v);
    return v && *v ? **v : AccountView{};
  }
};

}  // namespace velmo::desktop::testutil
