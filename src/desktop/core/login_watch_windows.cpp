// The session's end on Windows: a hidden pop-up window of its own class on a
// thread of its own, which Windows asks whether the session may end
// (answered yes) and then tells that it ends, and how.
#include <windows.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/dll_windows.h"
#include "base/strings.h"
#include "desktop/core/login_watch.h"

namespace velmo::desktop {
namespace {

// Start registers and creates the window under this one name, so both steps must keep using it.
constexpr const wchar_t* kClass = L"VelmoSessionEnd";

// The window functions, bound by name from user32.dll.
struct User32 {
  decltype(&RegisterClassExW) registerClass = nullptr;
  decltype(&CreateWindowExW) createWindow = nullptr;
  decltype(&DestroyWindow) destroyWindow = nullptr;
  decltype(&DefWindowProcW) defProc = nullptr;
  decltype(&GetMessageW) getMessage = nullptr;
  decltype(&TranslateMessage) translate = nullptr;
  decltype(&DispatchMessageW) dispatch = nullptr;
  decltype(&PostMessageW) post = nullptr;
  decltype(&PostQuitMessage) quit = nullptr;
  decltype(&SetWindowLongPtrW) setLong = nullptr;
  decltype(&GetWindowLongPtrW) getLong = nullptr;
  bool ok() const {
    return registerClass && createWindow && destroyWindow && defProc && getMessage && translate && dispatch && post &&
           quit && setLong && getLong;
  }
};

// The table is filled on the first call; a function-local static is initialised once even when two
// threads arrive together. Start tests ok() before it calls through any pointer, and the other
// callers run only after that test has passed.
const User32& U() {
  static const User32 u = [] {
    User32 r;
    const wchar_t* dll = L"user32.dll";
    r.registerClass = win::Bind<decltype(r.registerClass)>(dll, "RegisterClassExW");
    r.createWindow = win::Bind<decltype(r.createWindow)>(dll, "CreateWindowExW");
    r.destroyWindow = win::Bind<decltype(r.destroyWindow)>(dll, "DestroyWindow");
    r.defProc = win::Bind<decltype(r.defProc)>(dll, "DefWindowProcW");
    r.getMessage = win::Bind<decltype(r.getMessage)>(dll, "GetMessageW");
    r.translate = win::Bind<decltype(r.translate)>(dll, "TranslateMessage");
    r.dispatch = win::Bind<decltype(r.dispatch)>(dll, "DispatchMessageW");
    r.post = win::Bind<decltype(r.post)>(dll, "PostMessageW");
    r.quit = win::Bind<decltype(r.quit)>(dll, "PostQuitMessage");
    r.setLong = win::Bind<decltype(r.setLong)>(dll, "SetWindowLongPtrW");
    r.getLong = win::Bind<decltype(r.getLong)>(dll, "GetWindowLongPtrW");
    return r;
  }();
  return u;
}

// What the window knows of its watch.
struct Watched {
  // Runs on the window's thread, inside Proc, not on the thread that called WatchLogin.
  std::function<void(const std::string&)> cb;
  // Atomically exchanged to true by the first real notice, so cb is called at most once.
  std::atomic<bool> told{false};
};

// Which word a session-end notice means: "sign-out", "shutdown", or none
// when the session goes on or only this program is asked to close.
const char* EndOf(WPARAM ending, LPARAM flags) {
  // The flags are bits and are tested by mask, with ENDSESSION_CLOSEAPP winning over the rest. For
  // example, ending 1 with flags 0 gives "shutdown", which covers a restart too; ending 1 with
  // ENDSESSION_LOGOFF gives "sign-out"; ending 0 gives nullptr whatever the flags.
  if (!ending || (flags & ENDSESSION_CLOSEAPP)) return nullptr;
  return (flags & ENDSESSION_LOGOFF) ? "sign-out" : "shutdown";
}

LRESULT CALLBACK Proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_QUERYENDSESSION:
      // Nothing is reported yet: another program may still refuse, and then WM_ENDSESSION arrives
      // with a zero wParam.
      return TRUE;
    case WM_ENDSESSION: {
      auto* s = reinterpret_cast<Watched*>(U().getLong(w, GWLP_USERDATA));
      // The order of the tests matters: told is exchanged only after a real ending and a watch are
      // found, so a cancelled ending does not use up the one call. The process may be ended once
      // this message is answered, so cb has to finish its urgent work before it returns.
      if (const char* how = EndOf(wp, lp); how && s && !s->told.exchange(true) && s->cb) s->cb(how);
      return 0;
    }
    case WM_CLOSE:
      // Only the thread that made a window may destroy it, which is why the destructor posts
      // WM_CLOSE instead of destroying the window itself. The chain is WM_CLOSE, WM_DESTROY, quit,
      // then a zero from getMessage that ends the loop.
      U().destroyWindow(w);
      return 0;
    case WM_DESTROY:
      U().quit(0);
      return 0;
    default:
      return U().defProc(w, msg, wp, lp);
  }
}

class WindowWatch final : public LoginWatch {
 public:
  explicit WindowWatch(std::function<void(const std::string&)> cb) { s_.cb = std::move(cb); }
  ~WindowWatch() override {
    // After a failed or skipped Start there is neither a window nor a joinable thread, and both
    // steps do nothing. Otherwise the join keeps s_ alive until the window's thread is done with
    // it. The watch must not be destroyed from within cb, as the thread would then join itself.
    if (hwnd_) U().post(hwnd_, WM_CLOSE, 0, 0);
    if (thread_.joinable()) thread_.join();
  }

  // To be called once. The thread reports through the promise whether the window exists, and Start
  // waits for that, so success means the window is already there.
  Result<void> Start() {
    if (!U().ok()) return Fail(Errc::Unsupported, "create window: the window functions are missing");
    std::promise<Result<void>> made;
    auto outcome = made.get_future();
    thread_ = std::thread([this, &made] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = Proc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = kClass;
      // A class belongs to the process and is not unregistered here, so a later watch finds it
      // present and uses it.
      if (!U().registerClass(&wc) && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        made.set_value(Fail(win::SystemError("register window class", GetLastError())));
        return;
      }
      // A top-level window without WS_VISIBLE: it stays unseen yet gets the session messages,
      // which a message-only window would not.
      HWND w = U().createWindow(0, kClass, L"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
      if (!w) {
        made.set_value(Fail(win::SystemError("create window", GetLastError())));
        return;
      }
      U().setLong(w, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&s_));
      hwnd_ = w;
      made.set_value(Ok());
      MSG m;
      // getMessage gives 0 for the quit message and -1 for an error; comparing with 0 ends the
      // loop on both.
      while (U().getMessage(&m, nullptr, 0, 0) > 0) {
        U().translate(&m);
        U().dispatch(&m);
      }
    });
    auto r = outcome.get();
    if (!r) thread_.join();
    return r;
  }

 private:
  Watched s_;
  std::atomic<HWND> hwnd_{nullptr};
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<LoginWatch>> WatchLogin(LoginWatchOptions, std::function<void(const std::string& how)> cb) {
  auto w = std::make_unique<WindowWatch>(std::move(cb));
  if (auto r = w->Start(); !r) return std::unexpected(r.error());
  return std::unique_ptr<LoginWatch>(std::move(w));
}

}  // namespace velmo::desktop
