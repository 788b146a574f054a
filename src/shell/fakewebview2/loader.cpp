// The stand-in loader (fake.h): objects on the declarations of
// shell/webview2_windows.h, whose slots the window does not call stay empty.
#include <objbase.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/fakewebview2/fake.h"
#include "shell/webview2_windows.h"

namespace {

namespace wv2 = velmo::shell::wv2;

// C linkage keeps the names free of C++ mangling, so that GetProcAddress finds them as plain text.
#define EXPORT extern "C" __declspec(dllexport)

// The copy comes from CoTaskMemAlloc because a COM caller frees an out string with CoTaskMemFree.
// The extra character carries the terminator along.
LPWSTR Dup(const std::wstring& s) {
  auto* p = static_cast<LPWSTR>(CoTaskMemAlloc((s.size() + 1) * sizeof(wchar_t)));
  std::wmemcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Returns the whole length even when the copy was cut, so a caller can tell. With 10 characters
// and cap 4 it writes 3 and a terminator and returns 10. A null out or a cap of 0 only measures.
int CopyOut(const std::wstring& s, wchar_t* out, int cap) {
  if (out && cap > 0) {
    size_t n = s.size() < static_cast<size_t>(cap - 1) ? s.size() : static_cast<size_t>(cap - 1);
    std::wmemcpy(out, s.data(), n);
    out[n] = 0;
  }
  return static_cast<int>(s.size());
}

// COM wants the out pointer cleared on a refusal. T is deduced from the slot the function is
// assigned to, so one template fits the tables of different interfaces.
template <class T>
HRESULT STDMETHODCALLTYPE NoQI(T*, REFIID, void** out) {
  *out = nullptr;
  return E_NOINTERFACE;
}
// For objects whose life does not hang on a count: Release frees nothing, and the constant 1 tells
// the caller the object is still there.
template <class T>
ULONG STDMETHODCALLTYPE One(T*) {
  return 1;
}
// Used for event arguments that live on the stack of the function firing the event. A handler may
// use them only until its Invoke returns, whatever references it takes.
template <class V>
void FillUnknown(V& v) {
  v.QueryInterface = &NoQI;
  v.AddRef = &One;
  v.Release = &One;
}

// The references the window holds on the stand-in's objects, by kind: each
// count is 0 again once the window has let go of all it was given.
// Calls on a request from another thread than the window's count too, as
// the runtime refuses them.
enum Held {
  // The order must match kHeldNames, and kHeldKinds stays last as it sizes both arrays. Two
  // entries are no references: kOpen counts deferrals taken and not yet completed, and kOffThread
  // only grows until FakeReset.
  kEnvironment, kController, kWebView, kSettings, kArgs, kRequest, kDeferral, kResponse, kOpen, kOffThread, kHeldKinds
};
// Indexed by Held. A kind added there without a name here leaves a null pointer, which HeldText
// would read as soon as that count is not 0.
constexpr const char* kHeldNames[kHeldKinds] = {"environment", "controller", "webview",  "settings",
                                                "request args", "request",   "deferral", "response",
                                                "deferral not completed", "request calls off the window's thread"};
// Atomic, since the window's thread and others change the counts while a test's thread reads them
// through FakeGet.
std::atomic<int> held[kHeldKinds];

// The count belongs to the kind, not to one object: two responses alive at once share a number.
template <int K, class T>
ULONG STDMETHODCALLTYPE Take(T*) {
  return static_cast<ULONG>(++held[K]);
}
// Nothing is freed at 0. The count only shows the tests whether the window gave back what it took.
template <int K, class T>
ULONG STDMETHODCALLTYPE Drop(T*) {
  return static_cast<ULONG>(--held[K]);
}
// An object whose references are counted under K.
template <int K, class V>
void FillCounted(V& v) {
  v.QueryInterface = &NoQI;
  v.AddRef = &Take<K>;
  v.Release = &Drop<K>;
}

// Kinds at 0 are left out, so a balanced window gives "". Two web view references and one of the
// settings give "webview=2 settings=1". One Release too many shows as well, as a negative number.
std::wstring HeldText() {
  std::wstring out;
  for (int k = 0; k < kHeldKinds; ++k)
    if (int n = held[k].load()) {
      if (!out.empty()) out += L" ";
      // Widening character by character is enough because the names are plain ASCII.
      for (const char* c = kHeldNames[k]; *c; ++c) out += static_cast<wchar_t>(*c);
      out += L"=" + std::to_wstring(n);
    }
  return out;
}

// The reference keeps the handler alive after the window drops its own. There is one slot for each
// event, so a later handler takes the place of an earlier one.
template <class H>
void Keep(H*& slot, H* h) {
  if (h) h->vt->AddRef(h);
  slot = h;
}

// mu guards the recorded texts, posted and closed, which the window's thread writes while a test
// reads them. Don't hold it while firing an event: the handler may call back into a method that
// takes it.
struct State {
  std::mutex mu;
  std::wstring data, script, navigate, filter, background, browser;
  std::vector<std::wstring> posted;
  bool closed = false;
  HRESULT failEnv = S_OK, failController = S_OK;
  HWND helper = nullptr;  // on the window's thread
  DWORD thread = 0;       // the window's
  HWND parent = nullptr;
  wv2::NavigationStartingHandler* onNavigation = nullptr;
  wv2::NavigationCompletedHandler* onCompleted = nullptr;
  wv2::ProcessFailedHandler* onFailed = nullptr;
  wv2::WebMessageReceivedHandler* onMessage = nullptr;
  wv2::NewWindowRequestedHandler* onNewWindow = nullptr;
  wv2::WebResourceRequestedHandler* onResource = nullptr;
  wv2::WindowCloseRequestedHandler* onClose = nullptr;
  // Manual reset: once set it stays set, so a test that starts waiting after the navigation still
  // gets through, until FakeReset clears it.
  HANDLE navigated = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};
// Built on the first call, which the language makes safe between threads, so the order in which
// globals start does not matter.
State& S() {
  static State s;
  return s;
}

// Messages from WM_APP up are left to applications, so the system sends none of its own with this
// number.
constexpr UINT kRun = WM_APP + 7;

// The message owns the function in lParam, so it is deleted here after its one run. This happens
// inside the window thread's message dispatch, so nothing runs unless that thread pumps messages.
LRESULT CALLBACK HelperProc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == kRun) {
    auto* fn = reinterpret_cast<std::function<void()>*>(lp);
    (*fn)();
    delete fn;
    return 0;
  }
  return DefWindowProcW(h, msg, wp, lp);
}

// Runs fn later on the window's thread.
bool Post(std::function<void()> fn) {
  // Without a helper no environment was ever asked for, so there is no thread to run on.
  HWND h = S().helper;
  if (!h) return false;
  auto* p = new std::function<void()>(std::move(fn));
  // Ownership passes to HelperProc only when the message was queued; otherwise no one else would
  // delete the function.
  if (!PostMessageW(h, kRun, 0, reinterpret_cast<LPARAM>(p))) {
    delete p;
    return false;
  }
  return true;
}

// Runs fn on the window's thread and waits for it.
bool Sync(std::function<void()> fn) {
  // Call this from another thread than the window's. On the window's own thread the wait would
  // block the very loop that has to run fn, and it would end in false after 30 s.
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool posted = Post([fn = std::move(fn), done] {
    fn();
    SetEvent(done);
  });
  bool ok = posted && WaitForSingleObject(done, 30000) == WAIT_OBJECT_0;
  if (ok) CloseHandle(done);  // else the posted function may still set it
  return ok;
}

// ---- the objects --------------------------------------------------------

struct Response {
  // iface must stay the first member: the window is given its address, and put_Response casts that
  // address back to the whole Response. The other object structs here follow the same layout.
  wv2::WebResourceResponse iface;
  int status;
  std::wstring reason, headers;
  std::string body;
};

struct Environment {
  wv2::Environment iface;
};
struct Controller {
  wv2::Controller2 iface;  // the controller's table is the first part of the second one's
};
struct WebView {
  wv2::WebView iface;
};
struct Settings {
  wv2::Settings iface;
};

Controller& TheController();
WebView& TheWebView();

// The settings are accepted but not recorded, so a test cannot see which values the window chose.
HRESULT STDMETHODCALLTYPE PutBool(wv2::Settings*, BOOL) { return S_OK; }

Settings& TheSettings() {
  static wv2::SettingsVtbl vt = [] {
    // The braces set each slot to null before the used ones are filled. If the window begins to
    // call another method, its slot must be set here first, or the call goes through a null
    // pointer. The same holds for the other tables.
    wv2::SettingsVtbl v{};
    FillCounted<kSettings>(v);
    v.put_IsWebMessageEnabled = &PutBool;
    v.put_IsStatusBarEnabled = &PutBool;
    v.put_AreDevToolsEnabled = &PutBool;
    v.put_AreDefaultContextMenusEnabled = &PutBool;
    v.put_AreHostObjectsAllowed = &PutBool;
    v.put_IsZoomControlEnabled = &PutBool;
    return v;
  }();
  static Settings s{{&vt}};
  return s;
}

// The page as the stand-in plays it (VELMO_FAKE_WEBVIEW2_LOG).
void Log(const std::string& line) {
  const char* path = std::getenv("VELMO_FAKE_WEBVIEW2_LOG");
  if (!path || !*path) return;
  // Opened in append mode and closed for each line, so a line has left the process's buffers
  // before the next step, even if the process ends abruptly.
  if (FILE* f = std::fopen(path, "ab")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}
// The first call measures and the second converts. The length is passed explicitly, so no
// terminator is counted: one "é" gives n = 2. Empty input gives n = 0 and an empty string.
std::string Narrow(const std::wstring& w) {
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), out.data(), n, nullptr, nullptr);
  return out;
}

bool FireRequest(const std::wstring& uri, const std::wstring& method, int* status, std::wstring* headers,
                 std::string* body);
bool FireMessage(const std::wstring& source, const std::wstring& text);

struct NavigationCompletedArgs {
  wv2::NavigationCompletedArgs iface;
};

void PlayThePage(const std::wstring& uri) {
  if (!std::getenv("VELMO_FAKE_WEBVIEW2_LOG")) return;
  // From another thread, as the page's requests and messages come while the
  // window's loop runs.
  std::thread([uri] {
    int status = 0;
    std::wstring headers;
    std::string body;
    // FireRequest leaves status untouched when it fails, so the line below logs -1 in that case
    // instead of the initial 0.
    bool ok = FireRequest(uri, L"GET", &status, &headers, &body);
    Log("request " + Narrow(uri) + " " + std::to_string(ok ? status : -1) + " " + std::to_string(body.size()));
    Sync([] {
      static wv2::NavigationCompletedArgsVtbl vt = [] {
        wv2::NavigationCompletedArgsVtbl v{};
        FillUnknown(v);
        v.get_IsSuccess = [](wv2::NavigationCompletedArgs*, BOOL* b) -> HRESULT {
          *b = TRUE;
          return S_OK;
        };
        v.get_WebErrorStatus = [](wv2::NavigationCompletedArgs*, int* s) -> HRESULT {
          *s = 0;
          return S_OK;
        };
        return v;
      }();
      NavigationCompletedArgs a{{&vt}};
      if (auto* h = S().onCompleted) h->vt->Invoke(h, &TheWebView().iface, &a.iface);
    });
    Log("navigation completed");
    // The count is taken before the call is sent, so that messages the window posted earlier are
    // not taken for the answer.
    size_t before = 0;
    {
      // The lock must end before FireMessage. The handler may post its reply from the window's
      // thread, and PostWebMessageAsJson needs the same mutex.
      std::lock_guard lk(S().mu);
      before = S().posted.size();
    }
    std::wstring origin = uri.substr(0, uri.find(L'/', 8));
    FireMessage(origin + L"/index.html", LR"({"op":"call","id":1,"name":"Version","args":[]})");
    // 300 rounds of 100 ms make about 30 s, the limit of the other waits. The lock is released
    // before each sleep so that the window can post meanwhile.
    for (int i = 0; i < 300; ++i) {
      {
        std::lock_guard lk(S().mu);
        if (S().posted.size() > before) {
          Log("reply " + Narrow(S().posted.back()));
          return;
        }
      }
      Sleep(100);
    }
    Log("no reply");
  }).detach();
}

// One web view serves all windows of the process. Its methods record what they are given in S(),
// and the event functions further down call the handlers kept there.
WebView& TheWebView() {
  static wv2::WebViewVtbl vt = [] {
    wv2::WebViewVtbl v{};
    FillCounted<kWebView>(v);
    v.get_Settings = [](wv2::WebView*, wv2::Settings** out) -> HRESULT {
      // An interface handed out carries a reference the caller must release, so it is counted here
      // by hand.
      ++held[kSettings];
      *out = &TheSettings().iface;
      return S_OK;
    };
    v.get_Source = [](wv2::WebView*, LPWSTR* out) -> HRESULT {
      std::lock_guard lk(S().mu);
      *out = Dup(S().navigate);
      return S_OK;
    };
    v.Navigate = [](wv2::WebView*, LPCWSTR uri) -> HRESULT {
      {
        std::lock_guard lk(S().mu);
        S().navigate = uri;
      }
      // Signalled after the address is stored, so a test woken by FakeWaitNavigated reads the new
      // address and not the previous one.
      SetEvent(S().navigated);
      PlayThePage(uri);
      return S_OK;
    };
    v.add_NavigationStarting = [](wv2::WebView*, wv2::NavigationStartingHandler* h, wv2::Token* t) -> HRESULT {
      Keep(S().onNavigation, h);
      // The tokens run from 1 to 7, a different one for each event.
      t->value = 1;
      return S_OK;
    };
    v.add_NavigationCompleted = [](wv2::WebView*, wv2::NavigationCompletedHandler* h, wv2::Token* t) -> HRESULT {
      Keep(S().onCompleted, h);
      t->value = 2;
      return S_OK;
    };
    v.add_ProcessFailed = [](wv2::WebView*, wv2::ProcessFailedHandler* h, wv2::Token* t) -> HRESULT {
      Keep(S().onFailed, h);
      t->value = 3;
      return S_OK;
    };
    v.AddScriptToExecuteOnDocumentCreated = [](wv2::WebView*, LPCWSTR js, wv2::AddScriptCompletedHandler* h) -> HRESULT {
      {
        std::lock_guard lk(S().mu);
        S().script = js;
      }
      // The completion runs later from the message loop, when the window may have released its own
      // reference, so one is held until Invoke has returned.
      h->vt->AddRef(h);
      Post([h] {
        h->vt->Invoke(h, S_OK, L"script-1");
        h->vt->Release(h);
      });
      return S_OK;
    };
    v.PostWebMessageAsJson = [](wv2::WebView*, LPCWSTR json) -> HRESULT {
      std::lock_guard lk(S().mu);
      // All messages are kept in order, for FakePosted to read by index; nothing is delivered to a
      // page.
      S().posted.emplace_back(json);
      return S_OK;
    };
    v.add_WebMessageReceived = [](wv2::WebView*, wv2::WebMessageReceivedHandler* h, wv2::Token* t) -> HRESULT {
      Keep(S().onMessage, h);
      t->value = 4;
      return S_OK;
    };
    v.add_NewWindowRequested = [](wv2::WebView*, wv2::NewWindowRequestedHandler* h, wv2::Token* t) -> HRESULT {
      Keep(S().onNewWindow, h);
      t->value = 5;
      return S_OK;
    };
    v.add_WebResourceRequested = [](wv2::WebView*, wv2::WebResourceRequestedHandler* h, wv2::Token* t) -> HRESULT {
      Keep(S().onResource, h);
      t->value = 6;
      return S_OK;
    };
    v.AddWebResourceRequestedFilter = [](wv2::WebView*, LPCWSTR uri, int) -> HRESULT {
      std::lock_guard lk(S().mu);
      // Only the last filter is kept, and it is not applied: FireRequest passes on addresses that
      // do not match it too.
      S().filter = uri;
      return S_OK;
    };
    v.add_WindowCloseRequested = [](wv2::WebView*, wv2::WindowCloseRequestedHandler* h, wv2::Token* t) -> HRESULT {
      Keep(S().onClose, h);
      t->value = 7;
      return S_OK;
    };
    return v;
  }();
  static WebView w{{&vt}};
  return w;
}

Controller& TheController() {
  static wv2::Controller2Vtbl vt = [] {
    wv2::Controller2Vtbl v{};
    v.base.QueryInterface = [](wv2::Controller* self, REFIID riid, void** out) -> HRESULT {
      // The same pointer serves both interfaces because the controller's table is the first part
      // of the second one's.
      if (IsEqualGUID(riid, wv2::kIIDController2)) {
        ++held[kController];
        *out = self;
        return S_OK;
      }
      *out = nullptr;
      return E_NOINTERFACE;
    };
    v.base.AddRef = &Take<kController>;
    v.base.Release = &Drop<kController>;
    v.base.put_IsVisible = [](wv2::Controller*, BOOL) -> HRESULT { return S_OK; };
    v.base.put_Bounds = [](wv2::Controller*, RECT) -> HRESULT { return S_OK; };
    v.base.MoveFocus = [](wv2::Controller*, int) -> HRESULT { return S_OK; };
    v.base.NotifyParentWindowPositionChanged = [](wv2::Controller*) -> HRESULT { return S_OK; };
    v.base.Close = [](wv2::Controller*) -> HRESULT {
      std::lock_guard lk(S().mu);
      // Closing is only noted. The controller is a static object and is handed out again to the
      // next window.
      S().closed = true;
      return S_OK;
    };
    v.base.get_CoreWebView2 = [](wv2::Controller*, wv2::WebView** out) -> HRESULT {
      ++held[kWebView];
      *out = &TheWebView().iface;
      return S_OK;
    };
    v.put_DefaultBackgroundColor = [](wv2::Controller2*, wv2::Color c) -> HRESULT {
      std::lock_guard lk(S().mu);
      // Written as decimal numbers in the order A, R, G, B: opaque black gives "255,0,0,0".
      S().background = std::to_wstring(c.A) + L"," + std::to_wstring(c.R) + L"," + std::to_wstring(c.G) + L"," +
                       std::to_wstring(c.B);
      return S_OK;
    };
    return v;
  }();
  static Controller c{{&vt}};
  return c;
}

Environment& TheEnvironment() {
  static wv2::EnvironmentVtbl vt = [] {
    wv2::EnvironmentVtbl v{};
    FillCounted<kEnvironment>(v);
    v.CreateCoreWebView2Controller = [](wv2::Environment*, HWND parent, wv2::ControllerCompletedHandler* h) -> HRESULT {
      S().parent = parent;
      h->vt->AddRef(h);
      // A runtime slow to come up: the controller is never made.
      if (GetEnvironmentVariableW(L"VELMO_FAKE_WEBVIEW2_LATE", nullptr, 0) > 0) {
        // The call still reports success, but h is never invoked, so the window gets neither a
        // controller nor an error.
        Log("controller held");
        return S_OK;
      }
      Post([h] {
        // Read when the completion runs, not when the creation was asked for. On a failure the
        // handler gets the code and a null controller.
        HRESULT hr = S().failController;
        h->vt->Invoke(h, hr, SUCCEEDED(hr) ? reinterpret_cast<wv2::Controller*>(&TheController().iface) : nullptr);
        h->vt->Release(h);
      });
      return S_OK;
    };
    v.CreateWebResourceResponse = [](wv2::Environment*, IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                     wv2::WebResourceResponse** out) -> HRESULT {
      static wv2::WebResourceResponseVtbl rvt = [] {
        wv2::WebResourceResponseVtbl r{};
        FillCounted<kResponse>(r);  // the request that takes it keeps it without a count
        return r;
      }();
      // The new response starts with the one reference that the caller has to release.
      ++held[kResponse];
      auto* r = new Response{{&rvt}, status, reason ? reason : L"", headers ? headers : L"", {}};
      // The stream is read to its end at once, from its current position. 10000 bytes come as
      // 4096, 4096 and 1808, and a read of 0 bytes ends the loop. Without a stream the body stays
      // empty.
      if (content) {
        char buf[4096];
        ULONG n = 0;
        while (SUCCEEDED(content->Read(buf, sizeof buf, &n)) && n > 0) r->body.append(buf, n);
      }
      *out = &r->iface;
      return S_OK;
    };
    return v;
  }();
  static Environment e{{&vt}};
  return e;
}

// ---- events ---------------------------------------------------------------

struct MessageArgs {
  wv2::WebMessageReceivedArgs iface;
  std::wstring source, text;
};

// Copies of both texts travel with the function, so they outlive the caller's strings even if the
// wait runs out first.
bool FireMessage(const std::wstring& source, const std::wstring& text) {
  return Sync([source, text] {
    static wv2::WebMessageReceivedArgsVtbl vt = [] {
      wv2::WebMessageReceivedArgsVtbl v{};
      FillUnknown(v);
      v.get_Source = [](wv2::WebMessageReceivedArgs* a, LPWSTR* out) -> HRESULT {
        *out = Dup(reinterpret_cast<MessageArgs*>(a)->source);
        return S_OK;
      };
      v.TryGetWebMessageAsString = [](wv2::WebMessageReceivedArgs* a, LPWSTR* out) -> HRESULT {
        *out = Dup(reinterpret_cast<MessageArgs*>(a)->text);
        return S_OK;
      };
      return v;
    }();
    MessageArgs a{{&vt}, source, text};
    if (auto* h = S().onMessage) h->vt->Invoke(h, &TheWebView().iface, &a.iface);
  });
}

struct RequestArgs;
struct RequestPart {
  wv2::WebResourceRequest iface;
  RequestArgs* owner;
};
struct DeferralPart {
  wv2::Deferral iface;
  RequestArgs* owner;
};
// One object stands behind three interfaces. Only args lies at its start and can be cast back
// directly; request and deferral lie further in, so they carry a pointer to their owner. That is
// what the Of overloads hide.
struct RequestArgs {
  wv2::WebResourceRequestedArgs args;
  RequestPart request;
  DeferralPart deferral;
  std::wstring uri, method;
  Response* response = nullptr;
  // deferred decides who signals done: FireRequest itself when the handler answered at once, or
  // Complete when it took a deferral.
  bool deferred = false, completed = false;
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atomic<int> refs{1};
};
RequestArgs* Of(wv2::WebResourceRequestedArgs* a) { return reinterpret_cast<RequestArgs*>(a); }
RequestArgs* Of(wv2::WebResourceRequest* r) { return reinterpret_cast<RequestPart*>(r)->owner; }
RequestArgs* Of(wv2::Deferral* d) { return reinterpret_cast<DeferralPart*>(d)->owner; }

// Waits twice, up to 30 s each: for the handler to return on the window's thread, then for the
// answer. The outputs are written only on success, which also needs a response to have been set.
bool FireRequest(const std::wstring& uri, const std::wstring& method, int* status, std::wstring* headers,
                 std::string* body) {
  static wv2::WebResourceRequestedArgsVtbl avt = [] {
    wv2::WebResourceRequestedArgsVtbl v{};
    v.QueryInterface = &NoQI;
    v.AddRef = [](wv2::WebResourceRequestedArgs* a) -> ULONG {
      ++held[kArgs];
      return ++Of(a)->refs;
    };
    v.Release = [](wv2::WebResourceRequestedArgs* a) -> ULONG {  // never freed: a late answer may still come
      if (GetCurrentThreadId() != S().thread) ++held[kOffThread];
      --held[kArgs];
      return --Of(a)->refs;
    };
    v.get_Request = [](wv2::WebResourceRequestedArgs* a, wv2::WebResourceRequest** out) -> HRESULT {
      ++held[kRequest];
      *out = &Of(a)->request.iface;
      return S_OK;
    };
    v.put_Response = [](wv2::WebResourceRequestedArgs* a, wv2::WebResourceResponse* r) -> HRESULT {
      // A plain pointer is enough: responses are never deleted, so the window may release its
      // reference right after this call.
      Of(a)->response = reinterpret_cast<Response*>(r);
      return S_OK;
    };
    v.GetDeferral = [](wv2::WebResourceRequestedArgs* a, wv2::Deferral** out) -> HRESULT {
      Of(a)->deferred = true;
      // The reference and the duty to complete are counted apart, so a deferral released without
      // Complete still shows as "deferral not completed=1".
      ++held[kDeferral];
      ++held[kOpen];
      *out = &Of(a)->deferral.iface;
      return S_OK;
    };
    return v;
  }();
  static wv2::WebResourceRequestVtbl rvt = [] {
    wv2::WebResourceRequestVtbl v{};
    FillCounted<kRequest>(v);
    v.get_Uri = [](wv2::WebResourceRequest* r, LPWSTR* out) -> HRESULT {
      *out = Dup(Of(r)->uri);
      return S_OK;
    };
    v.get_Method = [](wv2::WebResourceRequest* r, LPWSTR* out) -> HRESULT {
      *out = Dup(Of(r)->method);
      return S_OK;
    };
    return v;
  }();
  static wv2::DeferralVtbl dvt = [] {
    wv2::DeferralVtbl v{};
    FillCounted<kDeferral>(v);
    v.Complete = [](wv2::Deferral* d) -> HRESULT {
      if (GetCurrentThreadId() != S().thread) ++held[kOffThread];
      // A second Complete is refused before the count, so kOpen drops once for each request and
      // cannot hide another one left open.
      if (Of(d)->completed) return E_UNEXPECTED;
      Of(d)->completed = true;
      --held[kOpen];
      SetEvent(Of(d)->done);
      return S_OK;
    };
    return v;
  }();
  auto* a = new RequestArgs{{&avt}, {{&rvt}, nullptr}, {{&dvt}, nullptr}, uri, method};
  // The owners can be set only now, as the object's address is not known while its members are
  // being initialised.
  a->request.owner = a->deferral.owner = a;
  bool fired = Sync([a] {
    if (auto* h = S().onResource) h->vt->Invoke(h, &TheWebView().iface, &a->args);
    // Without a deferral no Complete will come, so the wait below is released here. With no
    // handler at all it also ends at once, and the missing response makes the result false.
    if (!a->deferred) SetEvent(a->done);
  });
  bool ok = fired && WaitForSingleObject(a->done, 30000) == WAIT_OBJECT_0 && a->response;
  if (ok) {
    *status = a->response->status;
    *headers = a->response->headers;
    *body = a->response->body;
  }
  return ok;  // the arguments stay: a late answer may still reach them
}

}  // namespace

// ---- the loader's exports ----------------------------------------------------

EXPORT HRESULT STDAPICALLTYPE CreateCoreWebView2EnvironmentWithOptions(LPCWSTR browser, LPCWSTR data, void*,
                                                                       wv2::EnvironmentCompletedHandler* h) {
  if (!h) return E_POINTER;
  {
    std::lock_guard lk(S().mu);
    S().data = data ? data : L"";
    S().browser = browser ? browser : L"";
  }
  // The class is registered only before the first helper. Later environments reuse it but make a
  // helper of their own, on the thread that asks.
  if (!S().helper) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &HelperProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"VelmoFakeWebView2";
    RegisterClassW(&wc);
  }
  Log("environment " + Narrow(data ? data : L""));
  // The helper belongs to the thread that asked, like the runtime's objects.
  S().thread = GetCurrentThreadId();
  // A message-only window is never shown and receives no broadcasts. It must exist before the Post
  // below, which sends to it.
  S().helper = CreateWindowExW(0, L"VelmoFakeWebView2", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
  h->vt->AddRef(h);
  Post([h] {
    // Read when the loop runs the completion, so FakeFail may still change it until then. A
    // failure passes a null environment.
    HRESULT hr = S().failEnv;
    h->vt->Invoke(h, hr, SUCCEEDED(hr) ? &TheEnvironment().iface : nullptr);
    h->vt->Release(h);
  });
  return S_OK;
}

EXPORT HRESULT STDAPICALLTYPE GetAvailableCoreWebView2BrowserVersionString(LPCWSTR, LPWSTR* version) {
  *version = Dup(L"120.0.2210.91");
  return S_OK;
}

// Compares part by part as numbers: "120.0.9" is below "120.0.10", though text order says
// otherwise. A missing part counts as 0, so "120" equals "120.0". Text after equal numbers, as in
// "1.2 dev", ends the comparison as equal.
EXPORT HRESULT STDAPICALLTYPE CompareBrowserVersions(LPCWSTR a, LPCWSTR b, int* result) {
  for (;;) {
    // wcstol also moves a and b past the digits it read; at the end of a string it gives 0 and
    // stays there.
    long x = std::wcstol(a, const_cast<wchar_t**>(&a), 10), y = std::wcstol(b, const_cast<wchar_t**>(&b), 10);
    if (x != y) {
      *result = x < y ? -1 : 1;
      return S_OK;
    }
    if (*a != L'.' && *b != L'.') break;
    if (*a == L'.') ++a;
    if (*b == L'.') ++b;
  }
  *result = 0;
  return S_OK;
}

// ---- the tests' side ---------------------------------------------------------------

EXPORT int FakeGet(const char* what, wchar_t* out, int cap) {
  // Held through the copy, so the window cannot change a text while it is being read.
  std::lock_guard lk(S().mu);
  std::string w = what;
  if (w == "data") return CopyOut(S().data, out, cap);
  if (w == "script") return CopyOut(S().script, out, cap);
  if (w == "navigate") return CopyOut(S().navigate, out, cap);
  if (w == "filter") return CopyOut(S().filter, out, cap);
  if (w == "background") return CopyOut(S().background, out, cap);
  if (w == "browser") return CopyOut(S().browser, out, cap);
  if (w == "closed") return CopyOut(S().closed ? L"1" : L"0", out, cap);
  if (w == "held") return CopyOut(HeldText(), out, cap);
  if (w == "posted") return CopyOut(S().posted.empty() ? L"" : S().posted.back(), out, cap);
  // Differs from 0, the length of a known but empty text.
  return -1;
}

EXPORT int FakePostedCount() {
  std::lock_guard lk(S().mu);
  return static_cast<int>(S().posted.size());
}

EXPORT int FakePosted(int n, wchar_t* out, int cap) {
  std::lock_guard lk(S().mu);
  // With three messages posted, 0 to 2 are valid.
  if (n < 0 || static_cast<size_t>(n) >= S().posted.size()) return -1;
  return CopyOut(S().posted[static_cast<size_t>(n)], out, cap);
}

// Set this before the window is opened. The creation calls still return S_OK; the codes reach the
// window through the completion handlers, and they stay in force until FakeReset.
EXPORT void FakeFail(HRESULT env, HRESULT controller) {
  S().failEnv = env;
  S().failController = controller;
}

EXPORT void FakeReset() {
  State& s = S();
  std::lock_guard lk(s.mu);
  s.data.clear(), s.script.clear(), s.navigate.clear(), s.filter.clear(), s.background.clear(), s.browser.clear();
  s.posted.clear();
  s.closed = false;
  s.failEnv = s.failController = S_OK;
  // With the slots empty, later events reach no handler until a new window registers its own. The
  // helper and the thread stay as they are until the next environment is asked for.
  s.onNavigation = nullptr, s.onCompleted = nullptr, s.onFailed = nullptr, s.onMessage = nullptr;
  s.onNewWindow = nullptr, s.onResource = nullptr, s.onClose = nullptr;
  ResetEvent(s.navigated);
  // Read "held" before this call and reset only after the old window is gone: a reference it
  // releases later would take a count below 0.
  for (auto& n : held) n = 0;
}

EXPORT bool FakeMessage(const wchar_t* source, const wchar_t* text) { return FireMessage(source, text); }

EXPORT bool FakeRequest(const wchar_t* uri, const wchar_t* method, int* status, wchar_t* headers, int hcap, char* body,
                        int bcap, int* blen) {
  std::wstring h;
  std::string b;
  if (!FireRequest(uri, method, status, &h, &b)) return false;
  // The headers are cut to hcap with a terminator, but the body is raw bytes without one. blen
  // gets the full size: a body of 5000 bytes with bcap 1000 copies 1000 and reports 5000.
  CopyOut(h, headers, hcap);
  *blen = static_cast<int>(b.size());
  if (body && bcap > 0) std::memcpy(body, b.data(), b.size() < static_cast<size_t>(bcap) ? b.size() : static_cast<size_t>(bcap));
  return true;
}

struct NavArgs {
  wv2::NavigationStartingArgs iface;
  std::wstring uri;
  bool user = false, cancel = false;
};

// Only raises the starting event, with the handler's decision kept in the arguments. The address
// is not recorded as navigated to, even when the handler lets it pass.
EXPORT bool FakeNavigate(const wchar_t* uri, bool user, bool* cancelled) {
  static wv2::NavigationStartingArgsVtbl vt = [] {
    wv2::NavigationStartingArgsVtbl v{};
    FillUnknown(v);
    v.get_Uri = [](wv2::NavigationStartingArgs* a, LPWSTR* out) -> HRESULT {
      *out = Dup(reinterpret_cast<NavArgs*>(a)->uri);
      return S_OK;
    };
    v.get_IsUserInitiated = [](wv2::NavigationStartingArgs* a, BOOL* out) -> HRESULT {
      *out = reinterpret_cast<NavArgs*>(a)->user;
      return S_OK;
    };
    v.put_Cancel = [](wv2::NavigationStartingArgs* a, BOOL c) -> HRESULT {
      reinterpret_cast<NavArgs*>(a)->cancel = c;
      return S_OK;
    };
    return v;
  }();
  NavArgs a{{&vt}, uri, user};
  bool ok = Sync([&a] {
    if (auto* h = S().onNavigation) h->vt->Invoke(h, &TheWebView().iface, &a.iface);
  });
  *cancelled = a.cancel;
  return ok;
}

struct NewWindowArgs {
  wv2::NewWindowRequestedArgs iface;
  std::wstring uri;
  bool user = false, handled = false;
};

// Works as FakeNavigate does: the window's answer through put_Handled is stored in the arguments
// and read once the handler has returned.
EXPORT bool FakeNewWindow(const wchar_t* uri, bool user, bool* handled) {
  static wv2::NewWindowRequestedArgsVtbl vt = [] {
    wv2::NewWindowRequestedArgsVtbl v{};
    FillUnknown(v);
    v.get_Uri = [](wv2::NewWindowRequestedArgs* a, LPWSTR* out) -> HRESULT {
      *out = Dup(reinterpret_cast<NewWindowArgs*>(a)->uri);
      return S_OK;
    };
    v.put_Handled = [](wv2::NewWindowRequestedArgs* a, BOOL h) -> HRESULT {
      reinterpret_cast<NewWindowArgs*>(a)->handled = h;
      return S_OK;
    };
    v.get_IsUserInitiated = [](wv2::NewWindowRequestedArgs* a, BOOL* out) -> HRESULT {
      *out = reinterpret_cast<NewWindowArgs*>(a)->user;
      return S_OK;
    };
    return v;
  }();
  NewWindowArgs a{{&vt}, uri, user};
  bool ok = Sync([&a] {
    if (auto* h = S().onNewWindow) h->vt->Invoke(h, &TheWebView().iface, &a.iface);
  });
  *handled = a.handled;
  return ok;
}

struct FailedArgs {
  wv2::ProcessFailedArgs iface;
  int kind;
};

EXPORT bool FakeProcessFailed(int kind) {
  static wv2::ProcessFailedArgsVtbl vt = [] {
    wv2::ProcessFailedArgsVtbl v{};
    FillUnknown(v);
    v.get_ProcessFailedKind = [](wv2::ProcessFailedArgs* a, int* out) -> HRESULT {
      *out = reinterpret_cast<FailedArgs*>(a)->kind;
      return S_OK;
    };
    return v;
  }();
  // Posted without waiting, so true means only that the event was queued, and a test must wait for
  // its effects by itself. The arguments are built inside the function so that they live while the
  // handler runs.
  return Post([kind] {
    FailedArgs a{{&vt}, kind};
    if (auto* h = S().onFailed) h->vt->Invoke(h, &TheWebView().iface, &a.iface);
  });
}

// Returns at once if a navigation has come since the last FakeReset. Don't call it on the window's
// thread, whose loop has to run for the navigation to happen.
EXPORT bool FakeWaitNavigated() { return WaitForSingleObject(S().navigated, 30000) == WAIT_OBJECT_0; }
