// The first-start splash as a GDI window. Its geometry, colours and texts are
// splash.cpp's; here the window lives on a thread of its own with its message
// loop, and every frame is drawn into a memory bitmap and copied in one block.
// user32 and gdi32 are bound by name on first use.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "base/dll_windows.h"
#include "base/strings.h"
#include "velmo/splash.h"

namespace velmo::startup {
namespace {

// System functions looked up once (VELMO_SYS, base/dll_windows.h).
#define USER(f) VELMO_SYS("user32.dll", f)
#define GDI(f) VELMO_SYS("gdi32.dll", f)

constexpr UINT kCloseMessage = WM_APP + 1;
constexpr UINT_PTR kTimer = 1;
constexpr const wchar_t* kClass = L"VelmoSplash";

using win::Wide;

COLORREF Colour(SplashColour c) {
  std::uint32_t rgb = kSplashPalette[c];
  return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

template <size_t N>
void FillPolygon(HDC dc, const std::array<Point, N>& pts, SplashColour c) {
  POINT p[N];
  for (size_t i = 0; i < N; ++i) p[i] = {pts[i].x, pts[i].y};
  HBRUSH brush = GDI(CreateSolidBrush)(Colour(c));
  HGDIOBJ oldBrush = GDI(SelectObject)(dc, brush);
  HGDIOBJ oldPen = GDI(SelectObject)(dc, GDI(GetStockObject)(NULL_PEN));
  GDI(Polygon)(dc, p, static_cast<int>(N));
  GDI(SelectObject)(dc, oldPen);
  GDI(SelectObject)(dc, oldBrush);
  GDI(DeleteObject)(brush);
}

class Window;
// The one splash of the process, for the window procedure.
std::atomic<Window*> current{nullptr};

class Window final : public Splash {
 public:
  Window(std::string title, std::string sub, std::string foot, std::function<void()> onCancel)
      : title_(std::move(title)), sub_(std::move(sub)), foot_(std::move(foot)), onCancel_(std::move(onCancel)) {}

  ~Window() override { Close(); }

  Result<void> Start() {
    std::promise<Result<void>> created;
    auto result = created.get_future();
    thread_ = std::thread([this, &created] { Loop(created); });
    auto r = result.get();
    if (!r) {
      thread_.join();
      return r;
    }
    return Ok();
  }

  void Close() override {
    if (!thread_.joinable()) return;
    if (HWND h = hwnd_.load()) USER(PostMessageW)(h, kCloseMessage, 0, 0);
    if (done_.wait_for(std::chrono::seconds(2)) == std::future_status::ready) thread_.join();
    else thread_.detach();  // a stuck window is left to the process's end
  }

  static LRESULT CALLBACK Proc(HWND h, UINT msg, WPARAM wp, LPARAM lp) {
    Window* self = current.load();
    switch (msg) {
      case WM_PAINT:
        if (self) self->Paint(h);
        return 0;
      case WM_CLOSE:
        if (self && self->onCancel_) self->onCancel_();
        USER(DestroyWindow)(h);
        return 0;
      case WM_ERASEBKGND:
        return 1;
      case WM_NCHITTEST:
        return HTCAPTION;
      case WM_TIMER:
        if (self) ++self->tick_;
        USER(InvalidateRect)(h, nullptr, FALSE);
        return 0;
      case kCloseMessage:
        USER(DestroyWindow)(h);
        return 0;
      case WM_DESTROY:
        if (self) self->DeleteFonts();
        current.store(nullptr);
        USER(PostQuitMessage)(0);
        return 0;
      default:
        return USER(DefWindowProcW)(h, msg, wp, lp);
    }
  }

 private:
  Result<void> Create() {
    if (!USER(RegisterClassExW) || !GDI(CreateFontW)) return Fail(Errc::Unsupported, "the window functions are not on this system");
    dpi_ = SplashDPI(USER(GetDpiForSystem) ? static_cast<int>(USER(GetDpiForSystem)()) : 96);
    HINSTANCE module = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = Proc;
    wc.hInstance = module;
    wc.hIcon = USER(LoadIconW)(module, MAKEINTRESOURCEW(1));
    wc.hIconSm = wc.hIcon;
    wc.hCursor = USER(LoadCursorW)(nullptr, MAKEINTRESOURCEW(32512));  // the arrow
    wc.lpszClassName = kClass;
    if (!USER(RegisterClassExW)(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
      return Fail(Errc::IO, Cat("register splash class: Windows error ", ::GetLastError()));
    size_ = SplashSizeAt(dpi_);
    Point at = SplashOrigin(size_, USER(GetSystemMetrics)(SM_CXSCREEN), USER(GetSystemMetrics)(SM_CYSCREEN));
    Window* none = nullptr;
    if (!current.compare_exchange_strong(none, this)) return Fail(Errc::Exists, "a splash is shown already");
    HWND h = USER(CreateWindowExW)(WS_EX_TOPMOST | WS_EX_APPWINDOW, kClass, L"Velmo", WS_POPUP, at.x, at.y, size_.w,
                                   size_.h, nullptr, nullptr, module, nullptr);
    if (!h) {
      current.store(nullptr);
      return Fail(Errc::IO, Cat("create splash: Windows error ", ::GetLastError()));
    }
    hwnd_.store(h);
    auto font = [this](const SplashFont& f) {
      return GDI(CreateFontW)(-Px(f.size, dpi_), 0, 0, 0, f.weight, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                              OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH,
                              Wide(f.face).c_str());
    };
    fTitle_ = font(kFontTitle), fBrand_ = font(kFontBrand), fText_ = font(kFontText), fSmall_ = font(kFontSmall),
    fMono_ = font(kFontMono);
    Hexagon clip = SplashClip(size_, dpi_);
    POINT p[6];
    for (size_t i = 0; i < 6; ++i) p[i] = {clip[i].x, clip[i].y};
    if (HRGN rgn = GDI(CreatePolygonRgn)(p, 6, WINDING)) USER(SetWindowRgn)(h, rgn, FALSE);  // the window owns it
    USER(SetTimer)(h, kTimer, 50, nullptr);
    USER(ShowWindow)(h, SW_SHOWNORMAL);
    USER(SetForegroundWindow)(h);
    return Ok();
  }

  void Loop(std::promise<Result<void>>& created) {
    started_ = std::chrono::steady_clock::now();
    auto r = Create();
    bool ok = r.has_value();
    std::promise<void> done;
    done_ = done.get_future();
    created.set_value(std::move(r));  // the starter's promise ends here
    if (ok) {
      MSG m;
      while (USER(GetMessageW)(&m, nullptr, 0, 0) > 0) {
        USER(TranslateMessage)(&m);
        USER(DispatchMessageW)(&m);
      }
    }
    hwnd_.store(nullptr);
    done.set_value();
  }

  void DeleteFonts() {
    for (HFONT* f : {&fTitle_, &fBrand_, &fText_, &fSmall_, &fMono_}) {
      if (*f) GDI(DeleteObject)(*f);
      *f = nullptr;
    }
  }

  // Measures text into a copy of r, then draws it into r; the measured
  // rectangle is returned.
  RECT Text(HDC dc, const std::string& text, HFONT font, SplashColour c, RECT r, UINT flags) {
    std::wstring w = Wide(text);
    GDI(SelectObject)(dc, font);
    GDI(SetTextColor)(dc, Colour(c));
    RECT measured = r;
    USER(DrawTextW)(dc, w.c_str(), static_cast<int>(w.size()), &measured, flags | DT_CALCRECT | DT_NOPREFIX);
    USER(DrawTextW)(dc, w.c_str(), static_cast<int>(w.size()), &r, flags | DT_NOPREFIX);
    return measured;
  }

  void Paint(HWND h) {
    PAINTSTRUCT ps;
    HDC win = USER(BeginPaint)(h, &ps);
    HDC dc = GDI(CreateCompatibleDC)(win);
    HBITMAP bmp = GDI(CreateCompatibleBitmap)(win, size_.w, size_.h);
    HGDIOBJ oldBmp = GDI(SelectObject)(dc, bmp);
    HGDIOBJ oldFont = GDI(SelectObject)(dc, fText_);
    GDI(SetBkMode)(dc, TRANSPARENT);
    int w = size_.w, hh = size_.h, d = dpi_;

    FillPolygon(dc, Quad{{{0, 0}, {w, 0}, {w, hh}, {0, hh}}}, kBackground);
    // The outline.
    Hexagon o = SplashOutline(size_, d);
    POINT line[7];
    for (size_t i = 0; i < 6; ++i) line[i] = {o[i].x, o[i].y};
    line[6] = line[0];
    HPEN pen = GDI(CreatePen)(PS_SOLID, Px(1, d) < 1 ? 1 : Px(1, d), Colour(kOutline));
    HGDIOBJ oldPen = GDI(SelectObject)(dc, pen);
    GDI(Polyline)(dc, line, 7);
    GDI(SelectObject)(dc, oldPen);
    GDI(DeleteObject)(pen);
    auto bar = SplashTopBar(d);
    FillPolygon(dc, Quad{{{bar[0], bar[1]}, {bar[2], bar[1]}, {bar[2], bar[3]}, {bar[0], bar[3]}}}, kAccent);
    FillPolygon(dc, SplashLogo(0, d), kAccent);
    FillPolygon(dc, SplashLogo(1, d), kInk);
    FillPolygon(dc, SplashLogo(2, d), kTrailing);

    std::string title, sub, foot;
    {
      std::lock_guard lock(mu_);
      title = title_, sub = sub_, foot = foot_;
    }
    // The product word in two parts, the second on its badge.
    int t = Px(30, d) + Px(6, d), brandLeft = Px(34, d) + Px(38, d) + Px(12, d);
    RECT first = Text(dc, "Vel", fBrand_, kTitle, {brandLeft, t, brandLeft + Px(200, d), t + Px(30, d)}, DT_SINGLELINE);
    int r = first.right + Px(4, d);
    RECT second{0, 0, Px(200, d), Px(30, d)};
    std::wstring mo = L"mo";
    GDI(SelectObject)(dc, fBrand_);
    USER(DrawTextW)(dc, mo.c_str(), 2, &second, DT_SINGLELINE | DT_CALCRECT | DT_NOPREFIX);
    FillPolygon(dc, SplashBadge(r, second.right - second.left, t, d), kAccent);
    Text(dc, "mo", fBrand_, kInk, {r + Px(6, d), t, r + Px(200, d), t + Px(30, d)}, DT_SINGLELINE);

    int left = Px(34, d), right = w - Px(34, d);
    RECT drawn = Text(dc, title, fTitle_, kTitle, {left, Px(88, d), right, Px(140, d)}, DT_SINGLELINE);
    int b = drawn.bottom;
    FillPolygon(dc, SplashUnderline(left, b, d), kAccent);
    Text(dc, sub, fText_, kSubtitle, {left, b + Px(22, d), right, Px(222, d)}, DT_WORDBREAK);
    std::int64_t tick = tick_.load();
    for (int i = 0; i < 26; ++i) FillPolygon(dc, SplashSegment(i, left, right, d), SplashSegmentColour(i, tick));
    Text(dc, foot, fSmall_, kFooter, {left, Px(258, d), right - Px(60, d), Px(280, d)}, DT_SINGLELINE);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_).count();
    Text(dc, SplashElapsed(secs), fMono_, kFooter, {right - Px(60, d), Px(258, d), right, Px(280, d)},
         DT_SINGLELINE | DT_RIGHT);

    GDI(BitBlt)(win, 0, 0, w, hh, dc, 0, 0, SRCCOPY);
    GDI(SelectObject)(dc, oldFont);
    GDI(SelectObject)(dc, oldBmp);
    GDI(DeleteObject)(bmp);
    GDI(DeleteDC)(dc);
    USER(EndPaint)(h, &ps);
  }

  std::mutex mu_;  // the three texts
  std::string title_, sub_, foot_;
  std::function<void()> onCancel_;
  std::thread thread_;
  std::future<void> done_;
  std::atomic<HWND> hwnd_{nullptr};
  std::atomic<std::int64_t> tick_{0};
  std::chrono::steady_clock::time_point started_;
  int dpi_ = 96;
  SplashSize size_;
  HFONT fTitle_ = nullptr, fBrand_ = nullptr, fText_ = nullptr, fSmall_ = nullptr, fMono_ = nullptr;
};

}  // namespace

Result<std::unique_ptr<Splash>> ShowSplash(std::string title, std::string sub, std::string foot,
                                           std::function<void()> onCancel) {
  auto w = std::make_unique<Window>(std::move(title), std::move(sub), std::move(foot), std::move(onCancel));
  if (auto r = w->Start(); !r) return Fail(r.error());
  return std::unique_ptr<Splash>(std::move(w));
}

}  // namespace velmo::startup
