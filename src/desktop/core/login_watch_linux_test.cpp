// The login watch against a bus of the test's own (a private dbus-daemon),
// where the test owns the login manager's name and sends its signals.
#include <signal.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "desktop/core/app.h"
#include "desktop/core/login_watch.h"
#include "desktop/core/run.h"
#include "desktop/core/testprog_linux.h"
#include "desktop/core/testutil.h"
#include "fakeservice/fakeservice.h"
#include "testing/netns.h"

namespace velmo::desktop {
namespace {

using velmo::testing::Process;

// The session FakeLogin reports for whichever process asks; removing it must read as a sign-out,
// removing another must not.
constexpr const char* kSession = "/org/freedesktop/login1/session/_3";

// Gives null on failure; otherwise the caller owns the reference.
GDBusConnection* Connect(const std::string& address) {
  return g_dbus_connection_new_for_address_sync(
      address.c_str(),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

// Without a destination the signal is broadcast, so the bus hands it to whoever has a matching
// rule. The flush makes sure it has left this process before the test goes on to wait for its
// effect.
void Emit(GDBusConnection* c, const char* name, GVariant* params) {
  g_dbus_connection_emit_signal(c, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", name, params,
                                nullptr);
  g_dbus_connection_flush_sync(c, nullptr, nullptr);
}

// The login manager: owns its name and answers GetSessionByPID with
// kSession, on a thread and main context of its own.
class FakeLogin {
 public:
  // Returns once the name has been requested and the object registered, so a WatchLogin called
  // next gets its session answered.
  explicit FakeLogin(const std::string& address) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    std::promise<void> up;
    thread_ = std::thread([&] {
      // Method calls are dispatched to the context that is the default at registration. They must
      // run on this thread, because the test's thread is blocked inside WatchLogin while it asks
      // for the session.
      g_main_context_push_thread_default(ctx_);
      conn = Connect(address);
      if (conn) {
        GVariant* r = g_dbus_connection_call_sync(conn, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.login1", 4u), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (r) g_variant_unref(r);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
            "<node><interface name='org.freedesktop.login1.Manager'><method name='GetSessionByPID'>"
            "<arg type='u' direction='in'/><arg type='o' direction='out'/></method></interface></node>",
            nullptr);
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
               GDBusMethodInvocation* call, gpointer) {
              g_dbus_method_invocation_return_value(call, g_variant_new("(o)", kSession));
            },
            nullptr, nullptr, {}};
        g_dbus_connection_register_object(conn, "/org/freedesktop/login1", node->interfaces[0], &vtable, nullptr,
                                          nullptr, nullptr);
        // The registration keeps its own reference to the interface, so the node can go.
        g_dbus_node_info_unref(node);
      }
      // Set even when the connection failed, or the constructor would wait forever; tests check
      // conn instead.
      up.set_value();
      g_main_loop_run(loop_);
      if (conn) g_object_unref(conn);
      g_main_context_pop_thread_default(ctx_);
    });
    up.get_future().wait();
  }
  ~FakeLogin() {
    // Queued on the context so that a quit sent before the loop starts is not lost.
    g_main_context_invoke(ctx_, [](gpointer l) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(l));
      return G_SOURCE_REMOVE;
    }, loop_);
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(ctx_);
  }
  // Null when the bus could not be reached. The thread drops it as the loop ends, so it must not
  // be used once this object is gone.
  GDBusConnection* conn = nullptr;

 private:
  GMainContext* ctx_;
  GMainLoop* loop_;
  std::thread thread_;
};

// What the watch passed on.
struct Heard {
  // Guards how, which the watch's thread fills while the test's thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> how;
  // The callback holds this, so a Heard must outlive the watch it is given to; the tests declare
  // it first.
  std::function<void(const std::string&)> Callback() {
    return [this](const std::string& h) {
      std::lock_guard lk(mu);
      how.push_back(h);
      cv.notify_all();
    };
  }
  // Gives up after 10 seconds and returns an empty list, so a lost notice fails the comparison
  // instead of hanging the test.
  std::vector<std::string> Wait() {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(10), [&] { return !how.empty(); });
    // A second notice, if one were passed on, has time to arrive.
    lk.unlock();
    // Slept without the lock, or the callback could not add a second notice.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    lk.lock();
    return how;
  }
};

// Gives each test a bus daemon of its own, and skips the test where the daemon is not installed.
class LoginBus : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "no dbus-daemon";
    auto d = Process::Start({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address"});
    ASSERT_TRUE(d) << d.error().Text();
    daemon_ = std::move(*d);
    // Polls for up to 4 seconds (200 times 20 ms). The newline shows that the whole address has
    // been printed, not just a part of it.
    for (int i = 0; i < 200 && daemon_->Output().find('\n') == std::string::npos; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::string out = daemon_->Output();
    ASSERT_NE(out.find('\n'), std::string::npos) << out;
    address = out.substr(0, out.find('\n'));
  }
  std::unique_ptr<Process> daemon_;
  std::string address;
};

// A watch passes on one notice in its life, so each case gets a fresh login manager, watch and
// Heard. The exact list is compared, which catches both a wrong first notice and an extra one.
TEST_F(LoginBus, PassesOnTheFirstNoticeFromTheLoginManagerOnly) {
  struct Case {
    const char* name;
    std::function<void(GDBusConnection* login, GDBusConnection* other)> send;
    std::string want;
  } cases[] = {
      {"shutdown",
       [](GDBusConnection* l, GDBusConnection*) { Emit(l, "PrepareForShutdown", g_variant_new("(b)", TRUE)); },
       "shutdown"},
      {"a cancelled shutdown, then this session removed",
       [](GDBusConnection* l, GDBusConnection*) {
         // Four signals, one notice: false is no shutdown, _9 is another session, _3 is ours and
         // is told as "sign-out", and the last shutdown comes after the one notice has been spent.
         Emit(l, "PrepareForShutdown", g_variant_new("(b)", FALSE));
         Emit(l, "SessionRemoved", g_variant_new("(so)", "9", "/org/freedesktop/login1/session/_9"));
         Emit(l, "SessionRemoved", g_variant_new("(so)", "3", kSession));
         Emit(l, "PrepareForShutdown", g_variant_new("(b)", TRUE));
       },
       "sign-out"},
      {"the same signal from another sender",
       [](GDBusConnection* l, GDBusConnection* o) {
         // This connection does not own the login manager's name, so the bus must not deliver its
         // signal to the watch. If it did, "shutdown" would be heard first.
         Emit(o, "PrepareForShutdown", g_variant_new("(b)", TRUE));
         Emit(l, "SessionRemoved", g_variant_new("(so)", "3", kSession));
       },
       "sign-out"},
  };
  for (const auto& c : cases) {
    FakeLogin login(address);
    ASSERT_NE(login.conn, nullptr);
    GDBusConnection* other = Connect(address);
    ASSERT_NE(other, nullptr);
    Heard heard;
    auto w = WatchLogin({.bus = address}, heard.Callback());
    ASSERT_TRUE(w) << c.name << ": " << w.error().Text();
    c.send(login.conn, other);
    EXPECT_EQ(heard.Wait(), std::vector<std::string>{c.want}) << c.name;
    // Stops the watch while heard and the login manager still exist.
    w->reset();
    g_object_unref(other);
  }
}

TEST_F(LoginBus, WithoutASessionOnlyShutdownIsWatchedAndABadBusFails) {
  // No login manager answers: this process has no session to lose.
  GDBusConnection* login = Connect(address);
  ASSERT_NE(login, nullptr);
  // The name is taken but no object is registered behind it, so GetSessionByPID fails and the
  // watch finds no session.
  GVariant* r = g_dbus_connection_call_sync(login, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "RequestName",
                                            g_variant_new("(su)", "org.freedesktop.login1", 4u), nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  ASSERT_NE(r, nullptr);
  g_variant_unref(r);
  Heard heard;
  auto w = WatchLogin({.bus = address}, heard.Callback());
  ASSERT_TRUE(w) << w.error().Text();
  // Sent before the shutdown on purpose: had the watch subscribed to removals, this would have a
  // chance to be heard first.
  Emit(login, "SessionRemoved", g_variant_new("(so)", "3", kSession));
  Emit(login, "PrepareForShutdown", g_variant_new("(b)", TRUE));
  EXPECT_EQ(heard.Wait(), std::vector<std::string>{"shutdown"});
  w->reset();
  g_object_unref(login);

  // Nothing at the address: a system without a bus, not a failure of it.
  for (auto [bus, code] : {std::pair{"unix:path=/nonexistent/bus", Errc::Unsupported},
                           std::pair{"no-such-transport:x=1", Errc::Unavailable}}) {
    // A missing socket is reported as not found and becomes Unsupported. An unknown transport is a
    // faulty address, not an absent bus, and stays Unavailable.
    auto bad = WatchLogin({.bus = bus}, heard.Callback());
    ASSERT_FALSE(bad) << bus;
    EXPECT_EQ(bad.error().Code(), code) << bus << ": " << bad.error().Text();
  }
}

// The App in app mode marks a sign-out that the system bus announces, and the
// next start reads it as the end of the session, not a kill. The App whose
// session ends runs as a program of its own (testutil::StartCase), as the
// session watch is once per process.
constexpr const char* kAppDir = "VELMO_TEST_SIGN_OUT_DIR";
// These two variables carry the data folder and the service's URL into the child program.
constexpr const char* kAppURL = "VELMO_TEST_SIGN_OUT_URL";
// Printed by the child once its App is up; the parent waits for it before sending the signal.
constexpr const char* kAppUp = "velmo-test-app-up";

// Runs only when started by the test below.
TEST(SignOut, DISABLED_Program) {
  const char* folder = std::getenv(kAppDir);
  const char* url = std::getenv(kAppURL);
  if (!folder || !url) GTEST_SKIP() << "started by LoginBus.TheAppMarksTheSignOut";
  auto o = testutil::TestOptions(folder, url, std::make_shared<testutil::FakeSystem>(), "app");
  o.env.watchSessionEnd = true;
  auto a = App::New(o);
  if (!a) {
    std::fprintf(stderr, "%s\n", a.error().Text().c_str());
    ::_exit(3);
  }
  std::printf("%s\n", kAppUp);
  // Output that does not go to a terminal is buffered in full, so without the flush the parent
  // would not see the line while the child sleeps.
  std::fflush(stdout);
  // pause returns after a handled signal, hence the loop; the program stays up until it is killed.
  for (;;) ::pause();
}

// Plays one session's end across two runs on the same folder: a child App hears the sign-out and
// is killed, then a second App in this process reads what the first left behind.
TEST_F(LoginBus, TheAppMarksTheSignOut) {
  FakeLogin login(address);
  ASSERT_NE(login.conn, nullptr);
  testutil::TempDir dir;
  auto svc = fakeservice::FakeService::Start();
  ASSERT_TRUE(svc) << svc.error().Text();
  // GDBus takes the system bus's address from the first variable, so the child's lookup of that
  // bus leads to the test's daemon.
  auto app = testutil::StartCase("SignOut.DISABLED_Program", {Cat("DBUS_SYSTEM_BUS_ADDRESS=", address),
                                                              Cat(kAppDir, "=", dir.Path()),
                                                              Cat(kAppURL, "=", (*svc)->URL())});
  ASSERT_TRUE(app) << app.error().Text();
  // Waits up to about 30 seconds, but stops early if the child exits, so that its output shows up
  // in the failure below.
  for (int i = 0; i < 1500 && (*app)->Running() && (*app)->Output().find(kAppUp) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_NE((*app)->Output().find(kAppUp), std::string::npos) << (*app)->Output();

  // The same path FakeLogin gave the child as its own session.
  Emit(login.conn, "SessionRemoved", g_variant_new("(so)", "3", kSession));
  const std::string mark = dir.Path() + "/logs/running.json";
  std::string ended;
  // The mark is written by another process, so it is polled for about 10 seconds; a mark that
  // cannot be read yet counts as not ended.
  for (int i = 0; i < 500 && ended.empty(); ++i) {
    if (auto m = ReadMark(mark)) ended = m->Ended;
    if (ended.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(ended, "sign-out");
  // The App goes as a run that never got to its own shutdown would.
  ASSERT_TRUE((*app)->Stop(SIGKILL, std::chrono::seconds(30)));

  // Uses the same folder as the killed child, so its mark is the previous run that this App finds.
  auto next =
      App::New(testutil::TestOptions(dir.Path(), (*svc)->URL(), std::make_shared<testutil::FakeSystem>(), "app"));
  ASSERT_TRUE(next) << next.error().Text();
  ASSERT_TRUE((*next)->run->Previous());
  EXPECT_EQ((*next)->run->Previous()->Kind, "restart");
  EXPECT_EQ((*next)->run->Previous()->How, "sign-out");
  (*next)->Shutdown();
}

}  // namespace
}  // namespace velmo::desktop
