// The window on GTK 3 and WebKitGTK 4.1, the window library: built as a
// module of its own with what it needs of the page's binding, embedded in the
// program and loaded only by a process that shows a window (window_linux.h). Everything that touches GTK or the
// web view runs on the thread of the default main context (the UI thread);
// other threads reach it through OnUI. The page's calls and pictures go to
// the window's host: in this process the worker pool and the picture lane,
// in a served user's window process the socket to the program (window_linux.h);
// they come back to the UI thread only to answer the page.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "base/strings.h"
#include "shell/assets.h"
#include "shell/binding.h"
#include "shell/shell.h"
#include "shell/window_linux.h"

namespace velmo::shell {

bool InitGtk() {
  static const bool ok = gtk_init_check(nullptr, nullptr);
  return ok;
}

// Runs fn on the UI thread: at once when called there, else from the loop.
void OnUI(std::function<void()> fn) {
  auto* f = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      f, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

bool ShowBox(BoxKind kind, const std::string& caption, const std::string& text);

namespace {

bool OnUIThread() { return g_main_context_is_owner(g_main_context_default()); }

class Shell final : public Control {
 public:
  Shell(Options o, Host& host) : opts_(std::move(o)), host_(host) {}

  Result<void> Create();
  Result<void> Loop();
  // Ends the stop requests' watch; the loop's end and a failed Create call it.
  void Unwatch();

  void Quit() override {
    OnUI([this] {
      if (window_) gtk_widget_destroy(window_);
    });
  }
  bool Show() override {
    OnUI([this] {
      if (!window_) return;
      Log(Level::Info, "window shown");
      gtk_window_deiconify(GTK_WINDOW(window_));
      gtk_widget_show(window_);
      gtk_window_present(GTK_WINDOW(window_));
    });
    return true;  // the closing run says so by the relay's detach
  }
  Result<void> Browse(const std::string& url) override;
  Result<std::string> PickDir(const std::string& title, const std::string& start) override;

 private:
  static void OnDestroy(GtkWidget*, gpointer self);
  static gboolean OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self);
  static void OnScheme(WebKitURISchemeRequest* req, gpointer self);
  static gboolean OnPolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer self);
  static GtkWidget* OnCreate(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }
  static gboolean OnContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer self) {
    return !static_cast<Shell*>(self)->opts_.debug;  // TRUE: no menu
  }
  static void OnLoad(WebKitWebView*, WebKitLoadEvent ev, gpointer self);
  static gboolean OnDraw(GtkWidget*, cairo_t*, gpointer self);
  static void OnCrash(WebKitWebView*, WebKitWebProcessTerminationReason why, gpointer self);

  void Answer(WebKitScriptMessageReply* reply, JSCContext* ctx, const Reply& r);
  void WindowFunction(WindowFn fn, WebKitScriptMessageReply* reply, JSCContext* ctx);
  void Finish(WebKitURISchemeRequest* req, const Response& r);
  bool FromPage() const;

  void Log(Level l, std::string_view msg, std::vector<Attr> attrs = {}) { host_.Log(l, msg, std::move(attrs)); }

  Options opts_;
  Host& host_;
  GtkWidget* window_ = nullptr;  // UI thread only; null once destroyed
  WebKitWebView* view_ = nullptr;
  bool committed_ = false, painted_ = false;
  std::atomic<bool> crashed_{false};
  guint term_ = 0, intr_ = 0;  // the stop requests' sources, from the window's first moment
  std::thread::id ui_;         // the thread that made the window
};

Result<void> Shell::Create() {
  // A stop request from the system closes the window like the close button,
  // also one that comes before the loop runs: it waits for the loop.
  auto stop = [](gpointer self) -> gboolean {
    static_cast<Shell*>(self)->Quit();
    return G_SOURCE_CONTINUE;
  };
  ui_ = std::this_thread::get_id();
  term_ = g_unix_signal_add(SIGTERM, stop, this);
  intr_ = g_unix_signal_add(SIGINT, stop, this);
  GtkSettings* gs = gtk_settings_get_default();
  if (gs) g_object_set(gs, "gtk-application-prefer-dark-theme", TRUE, nullptr);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window_) return Fail(Errc::IO, "create the window");
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, opts_.title.c_str());
  gtk_window_set_decorated(w, FALSE);
  gtk_window_set_default_size(w, opts_.width, opts_.height);
  GdkGeometry geo{};
  geo.min_width = opts_.minWidth;
  geo.min_height = opts_.minHeight;
  gtk_window_set_geometry_hints(w, nullptr, &geo, GDK_HINT_MIN_SIZE);
  gtk_window_set_position(w, GTK_WIN_POS_CENTER);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: #0A0B0E; }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window_), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  g_signal_connect(window_, "destroy", G_CALLBACK(OnDestroy), this);

  // The page keeps its state in the App, so the web view keeps nothing on
  // disk at all (dataDir is for WebView2): run as root for root, its data
  // would go through folders the user can change.
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  WebKitWebContext* wctx = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(wctx, std::string(kScheme).c_str(), OnScheme, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(wctx);
  webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, std::string(kScheme).c_str());

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  std::string signal = Cat("script-message-with-reply-received::", kHandlerName);
  g_signal_connect(ucm, signal.c_str(), G_CALLBACK(OnMessage), this);
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, std::string(kHandlerName).c_str(),
                                                                              nullptr))
    return Fail(Errc::IO, "register the page's message handler");
  auto names = host_.Names();
  std::string bridge = BridgeScript(names);
  std::string allow = Cat(kOrigin, "/*");
  const char* allowList[] = {allow.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowList, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", wctx, "user-content-manager", ucm, nullptr));
  g_object_unref(wctx);
  g_object_unref(ucm);
  GdkRGBA bg{10 / 255.0, 11 / 255.0, 14 / 255.0, 1};
  webkit_web_view_set_background_color(view_, &bg);
  WebKitSettings* ws = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(ws, opts_.debug);
  webkit_settings_set_javascript_can_open_windows_automatically(ws, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(ws, FALSE);
  // The page's canvases (the boost screen's chart and its hatch) draw in
  // memory. WebKitGTK 2.50.6 ended the web process now and then a few
  // seconds into the boost screen, at a release check in Skia's GPU resource
  // cache on the web process's main thread, the thread that draws
  // accelerated canvases. Drawn in memory the chart looks the same.
  webkit_settings_set_enable_2d_canvas_acceleration(ws, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnPolicy), this);
  g_signal_connect(view_, "create", G_CALLBACK(OnCreate), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(OnContextMenu), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoad), this);
  g_signal_connect_after(view_, "draw", G_CALLBACK(OnDraw), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(OnCrash), this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

  if (opts_.onStart) opts_.onStart(*this);
  webkit_web_view_load_uri(view_, std::string(kStartURL).c_str());
  gtk_widget_show_all(window_);
  gtk_window_present(w);
  Log(Level::Info, "window open", {{"title", opts_.title}});
  return Ok();
}

void Shell::Unwatch() {
  for (guint* id : {&term_, &intr_})
    if (*id) g_source_remove(std::exchange(*id, 0));
}

Result<void> Shell::Loop() {
  gtk_main();
  Unwatch();
  host_.Close();
  if (opts_.onShutdown) opts_.onShutdown();
  if (crashed_) return Fail(Errc::Closed, std::string(kCrashText));
  return Ok();
}

void Shell::OnDestroy(GtkWidget*, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  s->window_ = nullptr;
  s->view_ = nullptr;
  gtk_main_quit();
}

bool Shell::FromPage() const {
  if (!view_) return false;
  const char* uri = webkit_web_view_get_uri(view_);
  return uri && ParsePageURL(uri).has_value();
}

void Shell::Answer(WebKitScriptMessageReply* reply, JSCContext* ctx, const Reply& r) {
  if (r.ok) {
    JSCValue* v = jsc_value_new_string(ctx, r.text.c_str());
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
  } else {
    webkit_script_message_reply_return_error_message(reply, r.text.c_str());
  }
}

gboolean Shell::OnMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  JSCContext* ctx = jsc_value_get_context(value);
  if (!s->FromPage()) {
    s->Log(Level::Warn, "page call from another origin refused");
    webkit_script_message_reply_return_error_message(reply, "error|Вызов не со страницы Velmo");
    return TRUE;
  }
  gchar* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  auto msg = ParseMessage(raw ? raw : "");
  g_free(raw);
  if (!msg) {
    webkit_script_message_reply_return_error_message(reply, Cat("error|", msg.error().Text()).c_str());
    return TRUE;
  }
  if (msg->kind == Message::Kind::Shown) {
    s->Log(Level::Info, "page shown", {{"what", msg->name}});
    s->Answer(reply, ctx, Reply{true, "null"});
    return TRUE;
  }
  if (msg->kind == Message::Kind::Window) {
    auto fn = ParseWindowFn(msg->name);
    if (!fn) {
      webkit_script_message_reply_return_error_message(reply, Cat("error|", fn.error().Text()).c_str());
    } else {
      s->Log(Level::Debug, "window function", {{"name", msg->name}});
      s->WindowFunction(*fn, reply, ctx);
    }
    return TRUE;
  }
  webkit_script_message_reply_ref(reply);
  g_object_ref(ctx);
  bool queued = s->host_.Call(std::move(msg->name), std::move(msg->args), [s, reply, ctx](Reply r) {
    OnUI([s, reply, ctx, r = std::move(r)] {
      if (s->window_) s->Answer(reply, ctx, r);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    });
  });
  if (!queued) {
    webkit_script_message_reply_return_error_message(reply, "error|Окно закрывается");
    webkit_script_message_reply_unref(reply);
    g_object_unref(ctx);
  }
  return TRUE;
}

void Shell::WindowFunction(WindowFn fn, WebKitScriptMessageReply* reply, JSCContext* ctx) {
  GtkWindow* w = GTK_WINDOW(window_);
  Reply r{true, "null"};
  switch (fn) {
    case WindowFn::Minimise:
      gtk_window_iconify(w);
      break;
    case WindowFn::ToggleMaximise:
      if (gtk_window_is_maximized(w)) gtk_window_unmaximize(w);
      else gtk_window_maximize(w);
      break;
    case WindowFn::IsMaximised:
      r.text = gtk_window_is_maximized(w) ? "true" : "false";
      break;
    case WindowFn::Quit:
      Answer(reply, ctx, r);
      Quit();
      return;
    default: {  // moving or resizing with the pointer
      GdkWindow* gw = gtk_widget_get_window(window_);
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
      GdkDevice* ptr = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!gw || !ptr) break;
      GdkModifierType mask{};
      gdk_device_get_state(ptr, gw, nullptr, &mask);
      if (!(mask & GDK_BUTTON1_MASK)) break;  // the click is over already
      gint x = 0, y = 0;
      gdk_device_get_position(ptr, nullptr, &x, &y);
      if (fn == WindowFn::Drag) {
        gtk_window_begin_move_drag(w, 1, x, y, GDK_CURRENT_TIME);
        break;
      }
      if (gtk_window_is_maximized(w)) break;
      static constexpr GdkWindowEdge kEdge[] = {
          GDK_WINDOW_EDGE_NORTH, GDK_WINDOW_EDGE_NORTH_EAST, GDK_WINDOW_EDGE_EAST, GDK_WINDOW_EDGE_SOUTH_EAST,
          GDK_WINDOW_EDGE_SOUTH, GDK_WINDOW_EDGE_SOUTH_WEST, GDK_WINDOW_EDGE_WEST, GDK_WINDOW_EDGE_NORTH_WEST,
      };
      auto i = static_cast<int>(fn) - static_cast<int>(WindowFn::ResizeN);
      gtk_window_begin_resize_drag(w, kEdge[i], 1, x, y, GDK_CURRENT_TIME);
      break;
    }
  }
  Answer(reply, ctx, r);
}

void Shell::Finish(WebKitURISchemeRequest* req, const Response& r) {
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), nullptr);
  if (!r.contentType.empty()) webkit_uri_scheme_response_set_content_type(resp, r.contentType.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) soup_message_headers_append(h, name.c_str(), value.c_str());
  if (!HasHeader(r, "Cache-Control")) soup_message_headers_append(h, "Cache-Control", "no-cache");
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  if (!r.contentType.empty()) soup_message_headers_append(h, "Content-Type", r.contentType.c_str());
  webkit_uri_scheme_response_set_http_headers(resp, h);  // takes h
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(in);
  g_bytes_unref(bytes);
}

void Shell::OnScheme(WebKitURISchemeRequest* req, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  auto parsed = ParsePageURL(webkit_uri_scheme_request_get_uri(req));
  if (!parsed) {
    s->Finish(req, Response{403, "text/plain; charset=utf-8", "forbidden"});
    return;
  }
  parsed->method = method ? method : "GET";
  if (!parsed->path.starts_with("/icons/")) {
    s->Finish(req, Serve(s->opts_.assets, nullptr, *parsed));
    return;
  }
  // Pictures may come from disk or the service: off the UI thread, on their
  // own lane, which answers each request once.
  g_object_ref(req);
  s->host_.Picture(*parsed, [s, req](const Response& resp) {
    OnUI([s, req, resp] {
      // Only the window's thread touches the request. Once the loop has
      // ended, the thread that answers may run this itself: it leaves the
      // request as it is.
      if (std::this_thread::get_id() != s->ui_) return;
      if (s->window_) s->Finish(req, resp);
      g_object_unref(req);
    });
  });
}

gboolean Shell::OnPolicy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
  std::string url = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && ParsePageURL(url)) {
    webkit_policy_decision_use(d);
    return TRUE;
  }
  webkit_policy_decision_ignore(d);
  if (webkit_navigation_action_is_user_gesture(a) && BrowsableURL(url)) {
    if (auto r = s->Browse(url); !r) s->Log(Level::Warn, "open in the browser", {{"error", r.error()}});
  } else if (url != "about:blank") {
    s->Log(Level::Warn, "navigation refused", {{"url", url}});
  }
  return TRUE;
}

void Shell::OnLoad(WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  if (ev == WEBKIT_LOAD_COMMITTED) s->committed_ = true;
  if (ev == WEBKIT_LOAD_FINISHED) s->Log(Level::Info, "page loaded");
}

gboolean Shell::OnDraw(GtkWidget*, cairo_t*, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  if (s->committed_ && !s->painted_) {
    s->painted_ = true;
    s->Log(Level::Info, "first paint");
  }
  return FALSE;
}

void Shell::OnCrash(WebKitWebView*, WebKitWebProcessTerminationReason why, gpointer self) {
  auto* s = static_cast<Shell*>(self);
  s->Log(Level::Error, "web view process ended", {{"reason", static_cast<int>(why)}});
  s->crashed_ = true;
  std::fprintf(stderr, "Velmo: %s\n", std::string(kCrashText).c_str());
  ShowBox(BoxKind::Error, "Velmo", std::string(kCrashText));
  if (s->window_) gtk_widget_destroy(s->window_);
}

Result<void> Shell::Browse(const std::string& url) {
  if (!BrowsableURL(url)) return Fail(Errc::Invalid, Cat("not a web address: ", Quote(url)));
  return host_.Browse(url);
}

Result<std::string> Shell::PickDir(const std::string& title, const std::string& start) {
  auto pick = [this, title, start]() -> Result<std::string> {
    GtkWidget* d = gtk_file_chooser_dialog_new(title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr,
                                               GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "Отмена", GTK_RESPONSE_CANCEL,
                                               "Выбрать", GTK_RESPONSE_ACCEPT, nullptr);
    gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(d), TRUE);
    if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), start.c_str());
    std::string out;
    if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
      gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
      if (f) out = f;
      g_free(f);
    }
    gtk_widget_destroy(d);
    return out;
  };
  if (OnUIThread()) return pick();
  auto done = std::make_shared<std::promise<Result<std::string>>>();
  auto fut = done->get_future();
  OnUI([done, pick] { done->set_value(pick()); });
  return fut.get();  // as long as the user keeps the dialog open
}

}  // namespace

Result<void> RunWindow(Options opts, Host& host) {
  // The shell outlives the run: the start hook may have handed its Control
  // to code that calls it later; after the window has closed those calls do
  // nothing.
  static std::vector<std::unique_ptr<Shell>> retired;
  auto s = std::make_unique<Shell>(std::move(opts), host);
  Shell* shell = s.get();
  retired.push_back(std::move(s));
  if (auto r = shell->Create(); !r) {
    shell->Unwatch();
    return r;
  }
  return shell->Loop();
}

bool ShowBox(BoxKind kind, const std::string& caption, const std::string& text) {
  const GtkMessageType type = kind == BoxKind::Error  ? GTK_MESSAGE_ERROR
                              : kind == BoxKind::Info ? GTK_MESSAGE_INFO
                                                      : GTK_MESSAGE_QUESTION;
  const GtkButtonsType buttons = kind == BoxKind::Question ? GTK_BUTTONS_YES_NO : GTK_BUTTONS_OK;
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(d), caption.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  const int answer = gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  while (gtk_events_pending()) gtk_main_iteration();
  return answer == GTK_RESPONSE_YES || answer == GTK_RESPONSE_OK;
}

std::string GtkRuntimeVersion() {
  return Cat(webkit_get_major_version(), ".", webkit_get_minor_version(), ".", webkit_get_micro_version());
}

}  // namespace velmo::shell

extern "C" const velmo::shell::WindowApi* velmo_window_api() {
  using namespace velmo::shell;
  static const WindowApi api{
      .version = kWindowApiVersion,
      .initGtk = InitGtk,
      .onUI = OnUI,
      .showBox = ShowBox,
      .runWindow = RunWindow,
      .runtimeVersion = GtkRuntimeVersion,
  };
  return &api;
}
