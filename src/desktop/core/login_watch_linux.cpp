// The login manager (systemd-logind) over GDBus, on a private connection
// and a main context of the watch's own, so that the window's loop never
// carries its signals.
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/strings.h"
#include "desktop/core/login_watch.h"

namespace velmo::desktop {
namespace {

constexpr const char* kLogin = "org.freedesktop.login1";
constexpr const char* kManagerPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

// Takes over e and frees it, so its domain and code must be read before this call. A null e gives
// the text "failed".
Error GError(const std::string& what, ::GError* e) {
  Error out(Errc::Unavailable, Cat(what, ": ", e ? e->message : "failed"));
  if (e) g_error_free(e);
  return out;
}

// Runs one thread that owns the bus connection, the subscriptions and the callbacks. The creating
// thread makes the context and loop, waits in Start for the outcome of the set-up, and later stops
// the loop from the destructor.
class Watch final : public LoginWatch {
 public:
  Watch(std::function<void(const std::string&)> cb) : cb_(std::move(cb)) {}
  // The quit is queued on the context instead of called directly: Start may return before
  // g_main_loop_run begins, and a quit made that early would be lost. The join comes before the
  // unrefs because Run uses both objects to its end. As it joins the watch's thread, the
  // destructor must run on another one, not inside cb.
  ~Watch() override {
    if (ctx_) {
      g_main_context_invoke(ctx_, [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      }, loop_);
    }
    if (thread_.joinable()) thread_.join();
    if (loop_) g_main_loop_unref(loop_);
    if (ctx_) g_main_context_unref(ctx_);
  }

  Result<void> Start(LoginWatchOptions o) {
    ctx_ = g_main_context_new();
    loop_ = g_main_loop_new(ctx_, FALSE);
    // Run holds a reference to this local, so it must set the value once on each way through and
    // leave it alone afterwards.
    std::promise<Result<void>> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, o = std::move(o), &ready] { Run(o, ready); });
    auto r = started.get();
    if (!r) {
      // After a failure Run returns without entering the loop, so the join is short and leaves the
      // destructor nothing to join.
      thread_.join();
      return r;
    }
    return Ok();
  }

 private:
  void Tell(const std::string& how) {
    // exchange gives false to the first caller alone; a later notice finds true and is dropped.
    if (told_.exchange(true)) return;
    cb_(how);
  }

  static void OnShutdown(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                         gpointer self) {
    gboolean start = FALSE;
    // The signal carries true before a shutdown and false when it is called off, so false tells
    // nothing. With another signature start stays FALSE.
    if (g_variant_is_of_type(params, G_VARIANT_TYPE("(b)"))) g_variant_get(params, "(b)", &start);
    if (start) static_cast<Watch*>(self)->Tell("shutdown");
  }

  static void OnSessionRemoved(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* params, gpointer p) {
    auto* self = static_cast<Watch*>(p);
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(so)"))) return;
    const gchar* id = nullptr;
    const gchar* path = nullptr;
    // The "&" formats lend strings that belong to params, so they are not freed and must not be
    // kept past this callback.
    g_variant_get(params, "(&s&o)", &id, &path);
    // The login manager announces the removal of every session, so the path has to match our own.
    if (path && self->session_ == path) self->Tell("sign-out");
  }

  // The object of the session this process belongs to, or "" when it has none.
  static std::string OwnSession(GDBusConnection* c) {
    ::GError* e = nullptr;
    // Waits up to 5 seconds. An error or no answer gives "", which makes Run leave out the
    // sign-out subscription.
    GVariant* r = g_dbus_connection_call_sync(c, kLogin, kManagerPath, kManager, "GetSessionByPID",
                                              g_variant_new("(u)", static_cast<guint32>(::getpid())),
                                              G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &e);
    if (!r) {
      if (e) g_error_free(e);
      return "";
    }
    const gchar* path = nullptr;
    g_variant_get(r, "(&o)", &path);
    // Copied before the unref, as path points into r.
    std::string out = path ? path : "";
    g_variant_unref(r);
    return out;
  }

  void Run(const LoginWatchOptions& o, std::promise<Result<void>>& ready) {
    // GDBus delivers a subscription's signals to the context that is the thread's default when
    // subscribing, so this must come before the subscriptions.
    g_main_context_push_thread_default(ctx_);
    auto fail = [&](Error e) {
      g_main_context_pop_thread_default(ctx_);
      ready.set_value(Fail(std::move(e)));
    };
    std::string address = o.bus;
    if (address.empty()) {
      ::GError* e = nullptr;
      // For the system bus GDBus honours DBUS_SYSTEM_BUS_ADDRESS, which can point the watch at
      // another bus.
      gchar* a = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &e);
      if (!a) return fail(GError("system bus", e));
      address = a;
      g_free(a);
    }
    ::GError* e = nullptr;
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &e);
    if (!c) {
      // Nothing listens where the bus should be (a server, a container, a
      // virtual display without a desktop): this system has no login manager
      // to ask.
      bool none = e && e->domain == G_IO_ERROR &&
                  (e->code == G_IO_ERROR_NOT_FOUND || e->code == G_IO_ERROR_CONNECTION_REFUSED);
      Error err = GError(Cat("connect to ", o.bus.empty() ? "the system bus" : Quote(o.bus)), e);
      return fail(none ? Error::Wrap(Errc::Unsupported, "no system bus", err) : err);
    }
    // With exit-on-close set, GDBus would end the whole process when the bus goes away.
    g_dbus_connection_set_exit_on_close(c, FALSE);
    // Set before subscribing, since OnSessionRemoved compares against it.
    session_ = o.session.empty() ? OwnSession(c) : o.session;
    // The bus delivers these only from the owner of the login manager's name.
    guint shutdown = g_dbus_connection_signal_subscribe(c, kLogin, kManager, "PrepareForShutdown", kManagerPath,
                                                        nullptr, G_DBUS_SIGNAL_FLAGS_NONE, OnShutdown, this, nullptr);
    // GDBus gives no subscription the id 0, so 0 marks that there is nothing to unsubscribe below.
    guint removed = 0;
    if (!session_.empty())
      removed = g_dbus_connection_signal_subscribe(c, kLogin, kManager, "SessionRemoved", kManagerPath, nullptr,
                                                   G_DBUS_SIGNAL_FLAGS_NONE, OnSessionRemoved, this, nullptr);
    // The match rules are in place once the bus has answered a call made
    // after them.
    GVariant* ping = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                 "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                                 G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // The answer itself is not needed, and a failed call does not stop the watch from starting.
    if (ping) g_variant_unref(ping);
    // Start returns from here on. Signals that arrive before the loop runs wait in the context.
    ready.set_value(Ok());
    g_main_loop_run(loop_);
    // Unsubscribing happens on the thread that runs the callbacks, so none is in progress at this
    // point.
    g_dbus_connection_signal_unsubscribe(c, shutdown);
    if (removed) g_dbus_connection_signal_unsubscribe(c, removed);
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
    // Callbacks still queued for this context are dropped with it.
    g_main_context_pop_thread_default(ctx_);
  }

  std::function<void(const std::string&)> cb_;
  std::atomic<bool> told_{false};
  std::string session_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<LoginWatch>> WatchLogin(LoginWatchOptions o, std::function<void(const std::string& how)> cb) {
  auto w = std::make_unique<Watch>(std::move(cb));
  if (auto r = w->Start(std::move(o)); !r) return Fail(r.error());
  return std::unique_ptr<LoginWatch>(std::move(w));
}

}  // namespace velmo::desktop
