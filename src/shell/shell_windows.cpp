// The window on Windows: a frameless top-level window holding a WebView2
// controller. WebView2Loader.dll is loaded by its full path in the program's
// folder once its signature is Microsoft's (base/companion_windows.h; the
// repository carries no Microsoft binary); the interfaces it hands out
// are declared in webview2_windows.h.
//
// The page is served from https://velmo.invalid/ through the web view's
// resource requests: the embedded files, "/icons/" through the picture
// handler on the worker pool, anything else 404. Navigation stays on the
// page; other links the user followed, and new windows, open in the system
// browser. The page's calls arrive as web messages with a number; their
// answers go back by that number (binding.h).
//
// Threads: the thread that called Run is a single-threaded COM apartment and
// owns the window and every WebView2 object. Other threads reach it only
// through OnUI: a queue of functions and a posted message that drains it
// (posted to the window, so the move and resize loops keep serving it). At
// close the pool drops queued work and waits for running calls before the
// shutdown hook runs.
//
// user32, gdi32, ole32, shell32 and shlwapi are bound by name.
#include <windows.h>
#include <objidl.h>
#include <shobjidl.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/companion_windows.h"
#include "base/dll_windows.h"
#include "base/strings.h"
#include "shell/assets.h"
#include "shell/binding.h"
#include "shell/pictures.h"
#include "shell/fit.h"
#include "shell/pool.h"
#include "shell/runtimefault.h"
#include "shell/shell.h"
#include "shell/userlaunch_windows.h"
#include "shell/webview2_windows.h"
#include "shell/window_windows.h"

namespace velmo::shell {
namespace {

// System functions looked up once (VELMO_SYS, base/dll_windows.h).
#define USER(f) VELMO_SYS("user32.dll", f)
#define GDI(f) VELMO_SYS("gdi32.dll", f)
#define OLE(f) VELMO_SYS("ole32.dll", f)

using win::Wide;

constexpr std::string_view kCrashText = "Окно Velmo неожиданно закрылось. Запустите Velmo ещё раз.";
constexpr UINT kWake = WM_APP + 1;
constexpr const wchar_t* kClass = L"VelmoWindow";
constexpr COLORREF kBackground = RGB(10, 11, 14);

std::string Narrow(const wchar_t* w, size_t len) { return win::UTF8(std::wstring_view(w, len)); }

// A string the runtime allocated, freed here.
std::string Take(LPWSTR s) {
  if (!s) return {};
  std::string out = win::UTF8(s);
  if (auto f = OLE(CoTaskMemFree)) f(s);
  return out;
}

std::string Hex(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08lx", static_cast<unsigned long>(hr));
  return buf;
}

Error HResult(std::string what, HRESULT hr) { return Error(Errc::IO, Cat(what, ": HRESULT ", Hex(hr))); }

// A failed creation of the environment: the runtime's trouble in the
// program's words where its result names one.
Error EnvironmentFailed(const Options::Prompts& p, HRESULT hr) {
  switch (FaultOfEnvironment(static_cast<std::uint32_t>(hr))) {
    case RuntimeFault::NotInstalled:
      if (!p.notInstalled.empty()) return Error(Errc::NotFound, p.notInstalled);
      break;
    case RuntimeFault::UnsuitableFixed:
      if (!p.unsuitableFixed.empty()) return Error(Errc::Unsupported, p.unsuitableFixed);
      break;
    case RuntimeFault::None:
      break;
  }
  return HResult("WebView2: создать среду", hr);
}

bool BrowsableURL(std::string_view url) {
  std::string lower = ToLower(url.substr(0, 8));
  return lower.starts_with("https://") || lower.starts_with("http://") || lower.starts_with("mailto:");
}

template <class T>
void Release(T*& p) {
  if (p) p->vt->Release(p);
  p = nullptr;
}

// An event or completion handler of ours around fn.
template <class V>
struct HandlerTypes;
template <class I, class A, class B>
struct HandlerTypes<wv2::HandlerVtbl<I, A, B>> {
  using Iface = I;
  using First = A;
  using Second = B;
};

template <class I>
class Callback {
  using V = std::remove_cvref_t<decltype(*std::declval<I>().vt)>;
  using A = typename HandlerTypes<V>::First;
  using B = typename HandlerTypes<V>::Second;

 public:
  static I* Make(const GUID& iid, std::function<HRESULT(A, B)> fn) {
    auto* c = new Callback(iid, std::move(fn));
    return reinterpret_cast<I*>(c);
  }

 private:
  Callback(const GUID& iid, std::function<HRESULT(A, B)> fn) : vt_(&kTable), iid_(iid), fn_(std::move(fn)) {}
  static Callback* Self(I* i) { return reinterpret_cast<Callback*>(i); }
  static HRESULT STDMETHODCALLTYPE QueryInterface(I* i, REFIID riid, void** out) {
    if (!out) return E_POINTER;
    if (IsEqualGUID(riid, wv2::kIIDUnknown) || IsEqualGUID(riid, Self(i)->iid_)) {
      *out = i;
      AddRef(i);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  static ULONG STDMETHODCALLTYPE AddRef(I* i) { return ++Self(i)->refs_; }
  static ULONG STDMETHODCALLTYPE Release(I* i) {
    ULONG n = --Self(i)->refs_;
    if (n == 0) delete Self(i);
    return n;
  }
  static HRESULT STDMETHODCALLTYPE Invoke(I* i, A a, B b) { return Self(i)->fn_(a, b); }
  static constexpr V kTable = {{&QueryInterface, &AddRef, &Release}, &Invoke};

  const V* vt_;  // first, as the interface's table pointer
  std::atomic<ULONG> refs_{1};
  GUID iid_;
  std::function<HRESULT(A, B)> fn_;
};

// A resource request answered later: its deferral is completed and the
// references let go once, by the answer, or by the guard's end when no answer
// comes (the pool dropped the job, or the run had ended before it came back).
// Once the run has finished, the web view's objects are no longer called
// (the guard's end then comes on a worker, and they belong to the window's
// thread): they are dropped as they are.
class Deferred {
 public:
  Deferred(wv2::WebResourceRequestedArgs* args, wv2::Deferral* later, std::shared_ptr<const std::atomic<bool>> finished)
      : args_(args), later_(later), finished_(std::move(finished)) {
    args_->vt->AddRef(args_);
  }
  Deferred(const Deferred&) = delete;
  Deferred& operator=(const Deferred&) = delete;
  ~Deferred() { Done(); }
  wv2::WebResourceRequestedArgs* Args() const { return args_; }
  void Done() {
    if (!later_) return;
    wv2::Deferral* later = std::exchange(later_, nullptr);
    if (finished_->load()) return;
    later->vt->Complete(later);
    Release(later);
    Release(args_);
  }

 private:
  wv2::WebResourceRequestedArgs* args_;
  wv2::Deferral* later_;
  std::shared_ptr<const std::atomic<bool>> finished_;
};

// Adds handler through add (one of the web view's add_ slots) and lets go
// of our own reference.
template <class I, class F>
HRESULT Listen(wv2::WebView* wv, HRESULT(STDMETHODCALLTYPE* add)(wv2::WebView*, I*, wv2::Token*), const GUID& iid,
               F fn) {
  I* h = Callback<I>::Make(iid, std::move(fn));
  wv2::Token token{};
  HRESULT hr = add(wv, h, &token);
  h->vt->Release(h);
  return hr;
}

// The loader's exports, from one file.
struct Loader {
  wv2::CreateEnvironmentFn create = nullptr;
  wv2::AvailableVersionFn version = nullptr;
  wv2::CompareVersionsFn compare = nullptr;
};

std::wstring DefaultLoaderPath() { return win::ProgramFolder() + wv2::kLoaderName; }

Result<Loader> LoadLoader(const std::wstring& path) {
  std::string name = win::UTF8(wv2::kLoaderName);
  auto loaded = win::LoadCompanion(path);
  if (!loaded && loaded.error().Code() != Errc::NotFound) return Fail(loaded.error());
  if (!loaded) {
    std::wstring program = win::ProgramPath();
    std::string exe = win::UTF8(program.substr(program.find_last_of(L"\\/") + 1));
    return Fail(Error::WithPayload(Errc::NotFound,
                                   Cat("нет файла ", name, " рядом с ", exe.empty() ? "Velmo.exe" : exe, " (",
                                       win::UTF8(path), ")"),
                                   MissingFile{name}));
  }
  void* m = *loaded;
  Loader l;
  l.create = win::ExportAs<wv2::CreateEnvironmentFn>(m, wv2::kCreateEnvironment);
  l.version = win::ExportAs<wv2::AvailableVersionFn>(m, wv2::kAvailableVersion);
  l.compare = win::ExportAs<wv2::CompareVersionsFn>(m, wv2::kCompareVersions);
  if (!l.create) return Fail(Errc::Unsupported, Cat(name, ": нет функции ", wv2::kCreateEnvironment));
  return l;
}

UINT DpiOf(HWND h) {
  UINT dpi = USER(GetDpiForWindow) && h ? USER(GetDpiForWindow)(h) : 0;
  if (!dpi && USER(GetDpiForSystem)) dpi = USER(GetDpiForSystem)();
  return dpi >= 96 ? dpi : 96;
}

int Scale(int v, UINT dpi) { return MulDiv(v, static_cast<int>(dpi), 96); }

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// IIDs and class of the system's folder picker.
constexpr GUID kCLSIDFileOpenDialog = {0xdc1c5a9c, 0xe88a, 0x4dde, {0xa5, 0xa1, 0x60, 0xf8, 0x2a, 0x20, 0xae, 0xf7}};
constexpr GUID kIIDFileOpenDialog = {0xd57c7288, 0xd4ad, 0x4768, {0xbe, 0x02, 0x9d, 0x96, 0x95, 0x32, 0xd9, 0x60}};
constexpr GUID kIIDShellItem = {0x43826d1e, 0xe718, 0x42ee, {0xbc, 0x55, 0xa1, 0xe2, 0x61, 0xc3, 0x7b, 0xfe}};

class Shell final : public Control {
 public:
  Shell(Options o, std::wstring loaderPath)
      : opts_(std::move(o)),
        loaderPath_(std::move(loaderPath)),
        binding_(opts_.operations),
        pool_(opts_.workers),
        pictures_([assets = opts_.assets, icons = opts_.icons](const Request& r) { return Serve(assets, icons, r); },
                  PictureLane::Options{.threads = opts_.pictureWorkers}) {}

  Result<void> Run();

  void Quit() override {
    OnUI([this] {
      if (hwnd_) USER(DestroyWindow)(hwnd_);
    });
  }
  bool Show() override {
    // Refused once the window has ended: the run is closing.
    return OnUI([this] {
      if (!hwnd_) return;
      opts_.log.Info("window shown");
      USER(ShowWindow)(hwnd_, USER(IsIconic)(hwnd_) ? SW_RESTORE : SW_SHOW);
      USER(SetForegroundWindow)(hwnd_);
    });
  }
  Result<void> Browse(const std::string& url) override;
  Result<std::string> PickDir(const std::string& title, const std::string& start) override;

 private:
  static LRESULT CALLBACK Proc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT Handle(UINT msg, WPARAM wp, LPARAM lp);

  // Runs fn on the UI thread: from the window's messages, or at the end of
  // Run for what is still queued then. False once Run has ended; fn is then
  // dropped on the UI thread at the end of Run, as what it holds may be the
  // web view's, while it still runs.
  bool OnUI(std::function<void()> fn);
  bool OnUIThread() const { return ::GetCurrentThreadId() == uiThread_; }
  // Runs fn on the UI thread (at once when called there) and waits for it.
  template <class T>
  Result<T> OnUIAndWait(std::function<Result<T>()> fn) {
    if (OnUIThread()) return fn();
    auto done = std::make_shared<std::promise<Result<T>>>();
    auto fut = done->get_future();
    if (!OnUI([done, fn = std::move(fn)] { done->set_value(fn()); })) return Fail(Errc::Closed, "the window is closed");
    return fut.get();  // a closing window runs what is queued at its end
  }
  void Drain();
  // Ends the run with err (the window could not be made); the shutdown hook
  // runs only when the start hook did.
  void Abort(Error err);

  Result<void> CreateWindowAndView();
  HRESULT OnEnvironment(HRESULT hr, wv2::Environment* env);
  HRESULT OnController(HRESULT hr, wv2::Controller* c);
  Result<void> SetUpView();
  void FitView();

  void OnMessage(wv2::WebMessageReceivedArgs* args);
  void WindowFunction(const Message& m);
  void Answer(std::int64_t id, const Reply& r);
  void OnResource(wv2::WebResourceRequestedArgs* args);
  void Respond(wv2::WebResourceRequestedArgs* args, const Response& r);
  void OnNavigation(wv2::NavigationStartingArgs* args);
  void OnNewWindow(wv2::NewWindowRequestedArgs* args);
  void OnProcessFailed(wv2::ProcessFailedArgs* args);

  Options opts_;
  std::wstring loaderPath_;
  Binding binding_;
  WorkerPool pool_;
  PictureLane pictures_;
  DWORD uiThread_ = 0;

  std::mutex mu_;  // leaf: the queue and whether Run has ended
  std::deque<std::function<void()>> queue_;
  std::vector<std::function<void()>> refused_;  // refused by OnUI, to drop on the UI thread
  bool ended_ = false;
  bool finished_ = false;  // Run is past dropping the refused
  // The same, for what outlives the run (the pictures' guards).
  std::shared_ptr<std::atomic<bool>> runFinished_ = std::make_shared<std::atomic<bool>>(false);
  std::atomic<HWND> target_{nullptr};  // where OnUI posts

  // UI thread only.
  HWND hwnd_ = nullptr;
  UINT dpi_ = 96;
  wv2::Environment* env_ = nullptr;
  wv2::Controller* controller_ = nullptr;
  wv2::WebView* view_ = nullptr;
  // The page's document: one more for each navigation of the page's own,
  // so an answer for a document that is gone reaches no later one.
  std::uint64_t document_ = 0;
  bool made_ = false;  // the window was created (its end posts WM_QUIT)
  std::optional<Error> failure_;
  bool crashed_ = false;
};

bool Shell::OnUI(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (ended_) {
      if (!finished_) refused_.push_back(std::move(fn));
      return false;
    }
    queue_.push_back(std::move(fn));
  }
  if (HWND h = target_.load()) USER(PostMessageW)(h, kWake, 0, 0);
  return true;
}

void Shell::Drain() {
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lk(mu_);
    work.swap(queue_);
  }
  for (auto& fn : work) fn();
}

void Shell::Abort(Error err) {
  opts_.log.Error("window", {{"error", err}});
  if (!failure_) failure_ = std::move(err);
  if (hwnd_) USER(DestroyWindow)(hwnd_);
}

LRESULT CALLBACK Shell::Proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    USER(SetWindowLongPtrW)(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    static_cast<Shell*>(cs->lpCreateParams)->hwnd_ = h;
    static_cast<Shell*>(cs->lpCreateParams)->made_ = true;
  }
  auto* self = reinterpret_cast<Shell*>(USER(GetWindowLongPtrW)(h, GWLP_USERDATA));
  if (!self) return USER(DefWindowProcW)(h, msg, wp, lp);
  return self->Handle(msg, wp, lp);
}

LRESULT Shell::Handle(UINT msg, WPARAM wp, LPARAM lp) {
  HWND h = hwnd_;
  switch (msg) {
    case kWake:
      Drain();
      return 0;
    case WM_NCCALCSIZE: {
      // No frame and no caption: the client area is the whole window. A
      // maximised window reaches past the monitor by its frame; that part
      // stays out of the page.
      if (wp && USER(IsZoomed)(h)) {
        auto* p = reinterpret_cast<NCCALCSIZE_PARAMS*>(lp);
        int fx = 8, fy = 8;
        if (auto m = USER(GetSystemMetricsForDpi)) {
          int pad = m(SM_CXPADDEDBORDER, dpi_);
          fx = m(SM_CXFRAME, dpi_) + pad;
          fy = m(SM_CYFRAME, dpi_) + pad;
        }
        p->rgrc[0].left += fx;
        p->rgrc[0].right -= fx;
        p->rgrc[0].top += fy;
        p->rgrc[0].bottom -= fy;
      }
      return 0;
    }
    case WM_GETMINMAXINFO: {
      auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
      Size work;
      MONITORINFO mi{};
      mi.cbSize = sizeof mi;
      if (USER(MonitorFromWindow) && USER(GetMonitorInfoW)(USER(MonitorFromWindow)(h, MONITOR_DEFAULTTONEAREST), &mi))
        work = {mi.rcWork.right - mi.rcWork.left, mi.rcWork.bottom - mi.rcWork.top};
      Size least = MinTrackSize({opts_.minWidth, opts_.minHeight}, dpi_, work);
      mm->ptMinTrackSize.x = least.width;
      mm->ptMinTrackSize.y = least.height;
      return 0;
    }
    case WM_DPICHANGED: {
      dpi_ = HIWORD(wp) >= 96 ? HIWORD(wp) : 96;
      const RECT* r = reinterpret_cast<const RECT*>(lp);
      USER(SetWindowPos)(h, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                         SWP_NOZORDER | SWP_NOACTIVATE);
      return 0;
    }
    case WM_SIZE:
      if (controller_) {
        controller_->vt->put_IsVisible(controller_, wp == SIZE_MINIMIZED ? FALSE : TRUE);
        if (wp != SIZE_MINIMIZED) FitView();
      }
      return 0;
    case WM_MOVE:
    case WM_MOVING:
      if (controller_) controller_->vt->NotifyParentWindowPositionChanged(controller_);
      break;
    case WM_SETFOCUS:
      if (controller_) controller_->vt->MoveFocus(controller_, 0);
      return 0;
    case WM_DESTROY:
      if (controller_) controller_->vt->Close(controller_);
      Release(view_);
      Release(controller_);
      Release(env_);
      target_.store(nullptr);
      hwnd_ = nullptr;
      USER(PostQuitMessage)(0);
      return 0;
    default:
      break;
  }
  return USER(DefWindowProcW)(h, msg, wp, lp);
}

void Shell::FitView() {
  RECT rc{};
  USER(GetClientRect)(hwnd_, &rc);
  controller_->vt->put_Bounds(controller_, rc);
}

Result<void> Shell::CreateWindowAndView() {
  if (!USER(RegisterClassExW) || !USER(CreateWindowExW) || !GDI(CreateSolidBrush))
    return Fail(Errc::Unsupported, "the window functions are not on this system");
  auto loader = LoadLoader(loaderPath_);
  if (!loader) return Fail(loader.error());

  HINSTANCE module = ::GetModuleHandleW(nullptr);
  static HBRUSH background = GDI(CreateSolidBrush)(kBackground);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &Shell::Proc;
  wc.hInstance = module;
  wc.hIcon = USER(LoadIconW)(module, MAKEINTRESOURCEW(1));
  wc.hIconSm = wc.hIcon;
  wc.hCursor = USER(LoadCursorW)(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
  wc.hbrBackground = background;
  wc.lpszClassName = kClass;
  if (!USER(RegisterClassExW)(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return Fail(win::SystemError("register the window class", ::GetLastError()));
  // A caption and a sizing frame in the style keep the system's snapping,
  // maximising and the taskbar's animations; WM_NCCALCSIZE takes both away
  // from the screen.
  HWND h = USER(CreateWindowExW)(WS_EX_APPWINDOW, kClass, Wide(opts_.title).c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                 CW_USEDEFAULT, opts_.width, opts_.height, nullptr, nullptr, module, this);
  if (!h) return Fail(win::SystemError("create the window", ::GetLastError()));
  target_.store(h);
  dpi_ = DpiOf(h);
  int w = Scale(opts_.width, dpi_), ht = Scale(opts_.height, dpi_);
  RECT work{0, 0, w, ht};
  MONITORINFO mi{};
  mi.cbSize = sizeof mi;
  if (USER(MonitorFromWindow) && USER(GetMonitorInfoW)(USER(MonitorFromWindow)(h, MONITOR_DEFAULTTOPRIMARY), &mi))
    work = mi.rcWork;
  int ww = work.right - work.left, wh = work.bottom - work.top;
  if (w > ww) w = ww;
  if (ht > wh) ht = wh;
  USER(SetWindowPos)(h, nullptr, work.left + (ww - w) / 2, work.top + (wh - ht) / 2, w, ht,
                     SWP_NOZORDER | SWP_FRAMECHANGED);
  USER(ShowWindow)(h, SW_SHOWNORMAL);
  USER(UpdateWindow)(h);
  opts_.log.Info("window open", {{"title", opts_.title}, {"dpi", static_cast<int>(dpi_)}});

  std::wstring data = Wide(opts_.dataDir);
  for (auto& c : data)
    if (c == L'/') c = L'\\';
  auto* done = Callback<wv2::EnvironmentCompletedHandler>::Make(
      wv2::kIIDEnvironmentCompletedHandler, [this](HRESULT hr, wv2::Environment* env) { return OnEnvironment(hr, env); });
  HRESULT hr = loader->create(nullptr, data.empty() ? nullptr : data.c_str(), nullptr, done);
  done->vt->Release(done);
  if (FAILED(hr)) {
    opts_.log.Warn("window environment", {{"hresult", Hex(hr)}});
    return Fail(EnvironmentFailed(opts_.prompts, hr));
  }
  return Ok();
}

HRESULT Shell::OnEnvironment(HRESULT hr, wv2::Environment* env) {
  if (!hwnd_) return S_OK;
  if (FAILED(hr) || !env) {
    opts_.log.Warn("window environment", {{"hresult", Hex(FAILED(hr) ? hr : E_POINTER)}});
    Abort(EnvironmentFailed(opts_.prompts, FAILED(hr) ? hr : E_POINTER));
    return S_OK;
  }
  env->vt->AddRef(env);
  env_ = env;
  auto* done = Callback<wv2::ControllerCompletedHandler>::Make(
      wv2::kIIDControllerCompletedHandler, [this](HRESULT got, wv2::Controller* c) { return OnController(got, c); });
  HRESULT r = env_->vt->CreateCoreWebView2Controller(env_, hwnd_, done);
  done->vt->Release(done);
  if (FAILED(r)) Abort(HResult("WebView2: создать окно страницы", r));
  return S_OK;
}

HRESULT Shell::OnController(HRESULT hr, wv2::Controller* c) {
  if (!hwnd_) return S_OK;
  if (FAILED(hr) || !c) {
    Abort(HResult("WebView2: создать окно страницы", FAILED(hr) ? hr : E_POINTER));
    return S_OK;
  }
  c->vt->AddRef(c);
  controller_ = c;
  if (auto r = SetUpView(); !r) Abort(r.error());
  return S_OK;
}

Result<void> Shell::SetUpView() {
  HRESULT hr = controller_->vt->get_CoreWebView2(controller_, &view_);
  if (FAILED(hr) || !view_) return Fail(HResult("WebView2: get_CoreWebView2", FAILED(hr) ? hr : E_POINTER));
  // The page's own colour behind it until it paints.
  wv2::Controller2* c2 = nullptr;
  if (SUCCEEDED(controller_->vt->QueryInterface(controller_, wv2::kIIDController2, reinterpret_cast<void**>(&c2))) &&
      c2) {
    c2->vt->put_DefaultBackgroundColor(c2, wv2::Color{255, GetRValue(kBackground), GetGValue(kBackground),
                                                      GetBValue(kBackground)});
    c2->vt->base.Release(reinterpret_cast<wv2::Controller*>(c2));
  }
  wv2::Settings* s = nullptr;
  if (SUCCEEDED(view_->vt->get_Settings(view_, &s)) && s) {
    s->vt->put_IsWebMessageEnabled(s, TRUE);
    s->vt->put_IsStatusBarEnabled(s, FALSE);
    s->vt->put_AreDevToolsEnabled(s, opts_.debug);
    s->vt->put_AreDefaultContextMenusEnabled(s, opts_.debug);
    s->vt->put_AreHostObjectsAllowed(s, FALSE);
    s->vt->put_IsZoomControlEnabled(s, FALSE);
    Release(s);
  }
  struct Hook {
    const char* what;
    HRESULT hr;
  };
  Hook hooks[] = {
      {"add_NavigationStarting",
       Listen(view_, view_->vt->add_NavigationStarting, wv2::kIIDNavigationStartingHandler,
              [this](wv2::WebView*, wv2::NavigationStartingArgs* a) {
                OnNavigation(a);
                return S_OK;
              })},
      {"add_NavigationCompleted",
       Listen(view_, view_->vt->add_NavigationCompleted, wv2::kIIDNavigationCompletedHandler,
              [this](wv2::WebView*, wv2::NavigationCompletedArgs* a) {
                BOOL ok = FALSE;
                int status = 0;
                a->vt->get_IsSuccess(a, &ok);
                a->vt->get_WebErrorStatus(a, &status);
                if (ok) opts_.log.Info("page loaded");
                else opts_.log.Warn("page not loaded", {{"status", status}});
                return S_OK;
              })},
      {"add_ProcessFailed", Listen(view_, view_->vt->add_ProcessFailed, wv2::kIIDProcessFailedHandler,
                                   [this](wv2::WebView*, wv2::ProcessFailedArgs* a) {
                                     OnProcessFailed(a);
                                     return S_OK;
                                   })},
      {"add_WebMessageReceived", Listen(view_, view_->vt->add_WebMessageReceived, wv2::kIIDWebMessageReceivedHandler,
                                        [this](wv2::WebView*, wv2::WebMessageReceivedArgs* a) {
                                          OnMessage(a);
                                          return S_OK;
                                        })},
      {"add_NewWindowRequested", Listen(view_, view_->vt->add_NewWindowRequested, wv2::kIIDNewWindowRequestedHandler,
                                        [this](wv2::WebView*, wv2::NewWindowRequestedArgs* a) {
                                          OnNewWindow(a);
                                          return S_OK;
                                        })},
      {"add_WebResourceRequested",
       Listen(view_, view_->vt->add_WebResourceRequested, wv2::kIIDWebResourceRequestedHandler,
              [this](wv2::WebView*, wv2::WebResourceRequestedArgs* a) {
                OnResource(a);
                return S_OK;
              })},
      {"add_WindowCloseRequested",
       Listen(view_, view_->vt->add_WindowCloseRequested, wv2::kIIDWindowCloseRequestedHandler,
              [this](wv2::WebView*, IUnknown*) {
                Quit();
                return S_OK;
              })},
      {"AddWebResourceRequestedFilter",
       view_->vt->AddWebResourceRequestedFilter(view_, Wide(Cat(kWebOrigin, "/*")).c_str(), wv2::kResourceContextAll)},
  };
  for (const auto& hk : hooks)
    if (FAILED(hk.hr)) return Fail(HResult(Cat("WebView2: ", hk.what), hk.hr));
  FitView();

  if (opts_.onStart) opts_.onStart(*this);
  // The page is opened once the bridge is in place for its first document.
  auto names = binding_.Names();
  auto* added = Callback<wv2::AddScriptCompletedHandler>::Make(
      wv2::kIIDAddScriptCompletedHandler, [this](HRESULT got, LPCWSTR) {
        if (!hwnd_ || !view_) return S_OK;
        if (FAILED(got)) {
          Abort(HResult("WebView2: AddScriptToExecuteOnDocumentCreated", got));
          return S_OK;
        }
        if (HRESULT n = view_->vt->Navigate(view_, Wide(kWebStartURL).c_str()); FAILED(n))
          Abort(HResult("WebView2: Navigate", n));
        return S_OK;
      });
  hr = view_->vt->AddScriptToExecuteOnDocumentCreated(view_, Wide(BridgeScript(names)).c_str(), added);
  added->vt->Release(added);
  if (FAILED(hr)) return Fail(HResult("WebView2: AddScriptToExecuteOnDocumentCreated", hr));
  return Ok();
}

void Shell::Answer(std::int64_t id, const Reply& r) {
  if (!view_) return;
  view_->vt->PostWebMessageAsJson(view_, Wide(ReplyMessage(id, r)).c_str());
}

void Shell::OnMessage(wv2::WebMessageReceivedArgs* args) {
  LPWSTR src = nullptr;
  args->vt->get_Source(args, &src);
  std::string source = Take(src);
  LPWSTR raw = nullptr;
  HRESULT hr = args->vt->TryGetWebMessageAsString(args, &raw);
  std::string text = SUCCEEDED(hr) ? Take(raw) : std::string();
  auto msg = ParseMessage(text);
  if (!msg) {
    opts_.log.Warn("bridge message refused", {{"error", msg.error()}});
    return;
  }
  if (!ParsePageURL(source, kWebOrigin)) {
    opts_.log.Warn("page call from another origin refused");
    Answer(msg->id, Reply{false, "error|Вызов не со страницы Velmo"});
    return;
  }
  if (msg->kind == Message::Kind::Shown) {
    opts_.log.Info("page shown", {{"what", msg->name}});
    Answer(msg->id, Reply{true, "null"});
    return;
  }
  if (msg->kind == Message::Kind::Window) {
    WindowFunction(*msg);
    return;
  }
  bool queued = pool_.Submit([this, m = std::move(*msg), doc = document_] {
    auto t0 = std::chrono::steady_clock::now();
    Reply r = binding_.Call(m.name, m.args);
    auto took = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - t0);
    opts_.log.Debug("call", {{"name", m.name}, {"ok", r.ok}, {"took", took}});
    OnUI([this, id = m.id, doc, r = std::move(r)] {
      if (doc != document_) {
        opts_.log.Debug("answer for a page since left dropped", {{"id", id}});
        return;
      }
      Answer(id, r);
    });
  });
  if (!queued) Answer(msg->id, Reply{false, "error|Окно закрывается"});
}

void Shell::WindowFunction(const Message& m) {
  auto fn = ParseWindowFn(m.name);
  if (!fn) {
    Answer(m.id, Reply{false, Cat("error|", fn.error().Text())});
    return;
  }
  opts_.log.Debug("window function", {{"name", m.name}});
  Reply r{true, "null"};
  const bool zoomed = USER(IsZoomed)(hwnd_);
  switch (*fn) {
    case WindowFn::Minimise:
      USER(ShowWindow)(hwnd_, SW_MINIMIZE);
      break;
    case WindowFn::ToggleMaximise:
      USER(ShowWindow)(hwnd_, zoomed ? SW_RESTORE : SW_MAXIMIZE);
      break;
    case WindowFn::IsMaximised:
      r.text = zoomed ? "true" : "false";
      break;
    case WindowFn::Quit:
      Answer(m.id, r);
      Quit();
      return;
    default: {  // moving or resizing with the pointer, while the button is held
      if (!(USER(GetAsyncKeyState)(USER(GetSystemMetrics)(SM_SWAPBUTTON) ? VK_RBUTTON : VK_LBUTTON) & 0x8000)) break;
      static constexpr WPARAM kHit[] = {HTTOP, HTTOPRIGHT, HTRIGHT, HTBOTTOMRIGHT, HTBOTTOM, HTBOTTOMLEFT, HTLEFT, HTTOPLEFT};
      WPARAM hit = HTCAPTION;
      if (*fn != WindowFn::Drag) {
        if (zoomed) break;
        hit = kHit[static_cast<int>(*fn) - static_cast<int>(WindowFn::ResizeN)];
      }
      POINT p{};
      USER(GetCursorPos)(&p);
      USER(ReleaseCapture)();
      // Posted, so the system's move loop runs from our own loop and not
      // inside the web view's event.
      USER(PostMessageW)(hwnd_, WM_NCLBUTTONDOWN, hit, MAKELPARAM(p.x, p.y));
      break;
    }
  }
  Answer(m.id, r);
}

void Shell::Respond(wv2::WebResourceRequestedArgs* args, const Response& r) {
  if (!env_) return;
  using MemStreamFn = IStream*(WINAPI*)(const BYTE*, UINT);
  static MemStreamFn mem = [] {
    auto f = win::Bind<MemStreamFn>(L"shlwapi.dll", "SHCreateMemStream");
    return f ? f : win::Bind<MemStreamFn>(L"shcore.dll", "SHCreateMemStream");
  }();
  if (!mem) return;  // the request then fails in the web view
  IStream* body = mem(reinterpret_cast<const BYTE*>(r.body.data()), static_cast<UINT>(r.body.size()));
  std::string headers;
  if (!r.contentType.empty()) headers = Cat("Content-Type: ", r.contentType, "\r\n");
  for (const auto& [name, value] : r.headers) headers += Cat(name, ": ", value, "\r\n");
  if (!HasHeader(r, "Cache-Control")) headers += "Cache-Control: no-cache\r\n";
  headers += "X-Content-Type-Options: nosniff";
  wv2::WebResourceResponse* resp = nullptr;
  HRESULT hr = env_->vt->CreateWebResourceResponse(env_, body, r.status, Wide(Reason(r.status)).c_str(),
                                                   Wide(headers).c_str(), &resp);
  if (SUCCEEDED(hr) && resp) args->vt->put_Response(args, resp);
  else opts_.log.Warn("page request not answered", {{"error", HResult("CreateWebResourceResponse", hr)}});
  Release(resp);
  if (body) body->Release();
}

void Shell::OnResource(wv2::WebResourceRequestedArgs* args) {
  wv2::WebResourceRequest* req = nullptr;
  if (FAILED(args->vt->get_Request(args, &req)) || !req) return;
  LPWSTR u = nullptr, m = nullptr;
  req->vt->get_Uri(req, &u);
  req->vt->get_Method(req, &m);
  std::string uri = Take(u), method = Take(m);
  Release(req);
  auto parsed = ParsePageURL(uri, kWebOrigin);
  if (!parsed) {
    Respond(args, Response{403, "text/plain; charset=utf-8", "forbidden"});
    return;
  }
  parsed->method = method.empty() ? "GET" : method;
  if (!parsed->path.starts_with("/icons/")) {
    Respond(args, Serve(opts_.assets, opts_.icons, *parsed));
    return;
  }
  // Pictures may come from disk or the service: off the UI thread.
  wv2::Deferral* later = nullptr;
  if (FAILED(args->vt->GetDeferral(args, &later)) || !later) {
    Respond(args, Response{503, "text/plain; charset=utf-8", "busy"});
    return;
  }
  auto pending = std::make_shared<Deferred>(args, later, runFinished_);
  // The lane answers once; the answer's function holds the last share.
  pictures_.Serve(*parsed, [this, pending](const Response& resp) {
    OnUI([this, pending, resp] {
      if (hwnd_) Respond(pending->Args(), resp);
      pending->Done();
    });
  });
}

void Shell::OnNavigation(wv2::NavigationStartingArgs* args) {
  LPWSTR u = nullptr;
  args->vt->get_Uri(args, &u);
  std::string url = Take(u);
  if (ParsePageURL(url, kWebOrigin)) {
    ++document_;  // a new document: what the old one asked is answered to no one
    return;
  }
  args->vt->put_Cancel(args, TRUE);
  BOOL user = FALSE;
  args->vt->get_IsUserInitiated(args, &user);
  if (user && BrowsableURL(url)) {
    if (auto r = Browse(url); !r) opts_.log.Warn("open in the browser", {{"error", r.error()}});
  } else if (url != "about:blank") {
    opts_.log.Warn("navigation refused", {{"url", url}});
  }
}

void Shell::OnNewWindow(wv2::NewWindowRequestedArgs* args) {
  args->vt->put_Handled(args, TRUE);  // never a window of the web view's own
  LPWSTR u = nullptr;
  args->vt->get_Uri(args, &u);
  std::string url = Take(u);
  BOOL user = FALSE;
  args->vt->get_IsUserInitiated(args, &user);
  if (user && BrowsableURL(url)) {
    if (auto r = Browse(url); !r) opts_.log.Warn("open in the browser", {{"error", r.error()}});
  } else {
    opts_.log.Warn("new window refused", {{"url", url}});
  }
}

void Shell::OnProcessFailed(wv2::ProcessFailedArgs* args) {
  int kind = -1;
  args->vt->get_ProcessFailedKind(args, &kind);
  if (kind != wv2::kBrowserProcessExited && kind != wv2::kRenderProcessExited) {
    opts_.log.Warn("web view process failed", {{"kind", kind}});  // the page goes on
    return;
  }
  opts_.log.Error("web view process ended", {{"kind", kind}});
  if (crashed_) return;
  crashed_ = true;
  // The prompt waits for the user, outside the web view's event.
  OnUI([this] {
    Alert("Velmo", std::string(kCrashText));
    if (hwnd_) USER(DestroyWindow)(hwnd_);
  });
}

Result<void> Shell::Run() {
  uiThread_ = ::GetCurrentThreadId();
  auto init = OLE(CoInitializeEx);
  if (!init) return Fail(Errc::Unsupported, "ole32: CoInitializeEx is not on this system");
  HRESULT co = init(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (FAILED(co)) return Fail(HResult("the window's thread cannot be a single-threaded apartment", co));
  struct Uninit {
    ~Uninit() {
      if (auto f = OLE(CoUninitialize)) f();
    }
  } uninit;

  auto created = CreateWindowAndView();
  if (!created) {
    if (hwnd_) USER(DestroyWindow)(hwnd_);
  }
  // Until the window's end posts WM_QUIT, which is taken here even when the
  // window ended before the loop: left in the queue it would close the
  // caller's next message box at once.
  MSG msg;
  while (made_ && USER(GetMessageW)(&msg, nullptr, 0, 0) > 0) {
    USER(TranslateMessage)(&msg);
    USER(DispatchMessageW)(&msg);
  }
  // A picture still on its way is answered now, on this thread, to a window
  // that is gone: its deferral is completed and let go here; its fetch's
  // end answers no one.
  pictures_.Close(Duration::zero());
  Drain();
  {
    std::lock_guard lk(mu_);
    ended_ = true;
  }
  target_.store(nullptr);
  Drain();  // answers that arrived too late find no window and do nothing
  pool_.Close(std::chrono::seconds(5));
  Drain();
  std::vector<std::function<void()>> refused;
  {
    std::lock_guard lk(mu_);
    finished_ = true;
    runFinished_->store(true);
    refused.swap(refused_);
  }
  refused.clear();
  // Also for a window closed before its web view was up.
  if (created && !failure_ && opts_.onShutdown) opts_.onShutdown();
  if (!created) return Fail(created.error());
  if (failure_) return Fail(*failure_);
  if (crashed_) return Fail(Errc::Closed, std::string(kCrashText));
  return Ok();
}

Result<void> Shell::Browse(const std::string& url) {
  if (!BrowsableURL(url)) return Fail(Errc::Invalid, Cat("not a web address: ", Quote(url)));
  // Started by the desktop's shell, as the user, never by this elevated
  // process; the shell's objects want a COM apartment: the UI thread's.
  return OnUIAndWait<void>([url]() -> Result<void> {
    if (auto r = LaunchAsDesktopUser(Wide(url), L""); !r) return Fail(Error::Wrap(Cat("open ", Quote(url)), r.error()));
    return Ok();
  });
}

Result<std::string> Shell::PickDir(const std::string& title, const std::string& start) {
  auto pick = [this, title, start]() -> Result<std::string> {
    if (!hwnd_) return std::string();  // the window closed first: nothing was picked
    auto create = OLE(CoCreateInstance);
    if (!create) return Fail(Errc::Unsupported, "ole32: CoCreateInstance is not on this system");
    IFileOpenDialog* d = nullptr;
    HRESULT hr = create(kCLSIDFileOpenDialog, nullptr, CLSCTX_INPROC_SERVER, kIIDFileOpenDialog,
                        reinterpret_cast<void**>(&d));
    if (FAILED(hr) || !d) return Fail(HResult("the folder picker", FAILED(hr) ? hr : E_POINTER));
    FILEOPENDIALOGOPTIONS o = 0;
    d->GetOptions(&o);
    d->SetOptions(o | FOS_PICKFOLDERS | FOS_FORCEFILESYSTEM | FOS_PATHMUSTEXIST);
    d->SetTitle(Wide(title).c_str());
    if (!start.empty()) {
      using FromNameFn = HRESULT(WINAPI*)(PCWSTR, IBindCtx*, REFIID, void**);
      static auto fromName = win::Bind<FromNameFn>(L"shell32.dll", "SHCreateItemFromParsingName");
      IShellItem* folder = nullptr;
      if (fromName && SUCCEEDED(fromName(Wide(start).c_str(), nullptr, kIIDShellItem, reinterpret_cast<void**>(&folder))) &&
          folder) {
        d->SetFolder(folder);
        folder->Release();
      }
    }
    std::string out;
    hr = d->Show(hwnd_);
    if (SUCCEEDED(hr)) {
      IShellItem* item = nullptr;
      if (SUCCEEDED(d->GetResult(&item)) && item) {
        LPWSTR path = nullptr;
        if (SUCCEEDED(item->GetDisplayName(SIGDN_FILESYSPATH, &path))) out = Take(path);
        item->Release();
      }
    } else if (hr != HRESULT_FROM_WIN32(ERROR_CANCELLED)) {
      d->Release();
      return Fail(HResult("the folder picker", hr));
    }
    d->Release();
    return out;
  };
  return OnUIAndWait<std::string>(pick);  // as long as the user keeps the picker open
}

// The WebView2 runtime's client key: the version it keeps under "pv", for
// all users and for this user.
constexpr const wchar_t* kRuntimeKeys[][2] = {
    {L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}", L"HKLM"},
    {L"SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}", L"HKLM"},
    {L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}", L"HKCU"},
};

std::string ReadVersion(HKEY root, const wchar_t* key) {
  wchar_t buf[64];
  DWORD size = sizeof buf;
  if (::RegGetValueW(root, key, L"pv", RRF_RT_REG_SZ, nullptr, buf, &size) != ERROR_SUCCESS) return {};
  size_t len = size / sizeof(wchar_t);
  while (len && buf[len - 1] == L'\0') --len;
  return Narrow(buf, len);
}

}  // namespace

Result<void> RunWithLoader(Options opts, const std::wstring& loaderPath) {
  // The shell outlives Run: the start hook may have handed its Control to
  // code that calls it later; after the window has closed those calls do
  // nothing.
  static std::vector<std::unique_ptr<Shell>> retired;
  static std::mutex retiredMu;
  auto s = std::make_unique<Shell>(std::move(opts), loaderPath);
  Shell* shell = s.get();
  {
    std::lock_guard lk(retiredMu);
    retired.push_back(std::move(s));
  }
  return shell->Run();
}

Result<void> Run(Options opts) { return RunWithLoader(std::move(opts), DefaultLoaderPath()); }

void Alert(const std::string& caption, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  if (auto box = USER(MessageBoxW))
    box(nullptr, Wide(text).c_str(), Wide(caption).c_str(), MB_OK | MB_ICONERROR | MB_TOPMOST | MB_SETFOREGROUND);
}

std::string RuntimeVersion() {
  // The loader knows where the runtime is; the updater's record is for a
  // loader of an older kind, or none.
  if (auto l = LoadLoader(DefaultLoaderPath()); l && l->version) {
    LPWSTR v = nullptr;
    if (SUCCEEDED(l->version(nullptr, &v)) && v) return Take(v);
    return {};
  }
  for (const auto& k : kRuntimeKeys) {
    std::string v = ReadVersion(k[1][2] == L'L' ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER, k[0]);
    // The updater writes "0.0.0.0" for a runtime it removed.
    if (!v.empty() && v != "0.0.0.0") return v;
  }
  return {};
}

Result<int> CompareRuntimeVersions(std::string_view a, std::string_view b) {
  auto l = LoadLoader(DefaultLoaderPath());
  if (!l) return Fail(l.error());
  if (!l->compare) return Fail(Errc::Unsupported, Cat(win::UTF8(wv2::kLoaderName), ": нет функции ", wv2::kCompareVersions));
  int r = 0;
  if (HRESULT hr = l->compare(Wide(a).c_str(), Wide(b).c_str(), &r); FAILED(hr))
    return Fail(HResult(wv2::kCompareVersions, hr));
  return r < 0 ? -1 : r > 0 ? 1 : 0;
}

}  // namespace velmo::shell
