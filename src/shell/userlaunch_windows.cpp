// The desktop shell's ShellExecute, reached from an elevated process
// through the shell's windows. ole32 and oleaut32 are bound by name.
#include "shell/userlaunch_windows.h"

#include <windows.h>
#include <exdisp.h>
#include <servprov.h>
#include <shldisp.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <cstdio>

#include "base/dll_windows.h"
#include "base/strings.h"

namespace velmo::shell {
namespace {

// Walks a chain of COM interfaces, each obtained from an earlier one: the shell's window list, the
// desktop window, its browser, the active view, the view's automation object, the application
// object and at last ShellExecute. Ref holds the pointers and Text the strings, so an early return
// at any stage releases what was gained so far. Step turns a failed stage into an error naming
// that stage and its HRESULT. COM is not initialised here, so the calling thread must have done
// that first.
constexpr GUID kCLSIDShellWindows = {0x9ba05972, 0xf6a8, 0x11cf, {0xa4, 0x42, 0x00, 0xa0, 0xc9, 0x0a, 0x8f, 0x39}};
constexpr GUID kIIDShellWindows = {0x85cb6900, 0x4d95, 0x11cf, {0x96, 0x0c, 0x00, 0x80, 0xc7, 0xf4, 0xee, 0x85}};
constexpr GUID kIIDServiceProvider = {0x6d5140c1, 0x7436, 0x11ce, {0x80, 0x34, 0x00, 0xaa, 0x00, 0x60, 0x09, 0xfa}};
constexpr GUID kSIDTopLevelBrowser = {0x4c96be40, 0x915c, 0x11cf, {0x99, 0xd3, 0x00, 0xaa, 0x00, 0x4a, 0xe8, 0x37}};
constexpr GUID kIIDShellBrowser = {0x000214e2, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID kIIDDispatch = {0x00020400, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
constexpr GUID kIIDShellFolderViewDual = {0xe7a1af80, 0x4d96, 0x11cf, {0x96, 0x0c, 0x00, 0x80, 0xc7, 0xf4, 0xee, 0x85}};
constexpr GUID kIIDShellDispatch2 = {0xa4c6892c, 0x3ba9, 0x11d2, {0x9d, 0xea, 0x00, 0xc0, 0x4f, 0xb1, 0x61, 0x62}};

// A COM pointer released with the scope.
template <class T>
struct Ref {
  T* p = nullptr;
  ~Ref() {
    if (p) p->Release();
  }
  // For calls that write an already counted reference. It overwrites p without releasing it, so
  // pass it only while p is null.
  void** Out() { return reinterpret_cast<void**>(&p); }
};

// A BSTR freed with the scope.
struct Text {
  BSTR s = nullptr;
  // The copy ends at the first null character in w. An empty w still yields a non-null,
  // zero-length BSTR, so a null s means that the binding or the allocation failed.
  explicit Text(const std::wstring& w) {
    static const auto alloc = win::Bind<BSTR(WINAPI*)(const OLECHAR*)>(L"oleaut32.dll", "SysAllocString");
    if (alloc) s = alloc(w.c_str());
  }
  ~Text() {
    static const auto release = win::Bind<void(WINAPI*)(BSTR)>(L"oleaut32.dll", "SysFreeString");
    if (s && release) release(s);
  }
  // A copy would hold the same BSTR and free it a second time.
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
};

// The text takes 11 bytes with its terminator: E_POINTER becomes "0x80004003".
Error Step(const char* what, HRESULT hr) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(hr));
  return Error(Errc::Unavailable, Cat("the desktop's shell: ", what, ": HRESULT ", hex));
}

}  // namespace

Result<void> LaunchAsDesktopUser(const std::wstring& file, const std::wstring& args) {
  static const auto create = VELMO_SYS("ole32.dll", CoCreateInstance);
  if (!create) return Fail(Errc::Unsupported, "ole32: CoCreateInstance is not on this system");
  Ref<IShellWindows> windows;
  HRESULT hr = create(kCLSIDShellWindows, nullptr, CLSCTX_LOCAL_SERVER, kIIDShellWindows, windows.Out());
  // A success code with a null pointer is reported as E_POINTER, so the error never carries a code
  // that means success. The later stages do the same.
  if (FAILED(hr) || !windows.p) return Fail(Step("its windows", FAILED(hr) ? hr : E_POINTER));

  // The desktop's window, the browser behind it and its active view.
  VARIANT where{};
  where.vt = VT_I4;
  where.lVal = CSIDL_DESKTOP;
  VARIANT root{};  // VT_EMPTY
  LONG hwnd = 0;
  Ref<IDispatch> desktop;
  // SWFO_NEEDDISPATCH asks for the window's IDispatch, which the next stages start from; the
  // handle in hwnd is not used.
  hr = windows.p->FindWindowSW(&where, &root, SWC_DESKTOP, &hwnd, SWFO_NEEDDISPATCH, &desktop.p);
  // Compared with S_OK because S_FALSE, the answer when no window matches, passes FAILED as a
  // success.
  if (hr != S_OK || !desktop.p) return Fail(Step("no desktop window", hr == S_OK ? E_POINTER : hr));
  Ref<IServiceProvider> services;
  hr = desktop.p->QueryInterface(kIIDServiceProvider, services.Out());
  if (FAILED(hr) || !services.p) return Fail(Step("the desktop's services", FAILED(hr) ? hr : E_POINTER));
  Ref<IShellBrowser> browser;
  hr = services.p->QueryService(kSIDTopLevelBrowser, kIIDShellBrowser, browser.Out());
  if (FAILED(hr) || !browser.p) return Fail(Step("the desktop's browser", FAILED(hr) ? hr : E_POINTER));
  Ref<IShellView> view;
  hr = browser.p->QueryActiveShellView(&view.p);
  if (FAILED(hr) || !view.p) return Fail(Step("the desktop's view", FAILED(hr) ? hr : E_POINTER));

  // The view's shell application object, which runs in Explorer.
  Ref<IDispatch> background;
  // SVGIO_BACKGROUND selects the view itself, not the items in it.
  hr = view.p->GetItemObject(SVGIO_BACKGROUND, kIIDDispatch, background.Out());
  if (FAILED(hr) || !background.p) return Fail(Step("the view's object", FAILED(hr) ? hr : E_POINTER));
  Ref<IShellFolderViewDual> dual;
  hr = background.p->QueryInterface(kIIDShellFolderViewDual, dual.Out());
  if (FAILED(hr) || !dual.p) return Fail(Step("the view's automation", FAILED(hr) ? hr : E_POINTER));
  Ref<IDispatch> application;
  hr = dual.p->get_Application(&application.p);
  if (FAILED(hr) || !application.p) return Fail(Step("its application", FAILED(hr) ? hr : E_POINTER));
  Ref<IShellDispatch2> shell;
  hr = application.p->QueryInterface(kIIDShellDispatch2, shell.Out());
  if (FAILED(hr) || !shell.p) return Fail(Step("its ShellExecute", FAILED(hr) ? hr : E_POINTER));

  Text what(file);
  Text with(args);
  Text verb(L"open");
  // A null argument string is an error only when there were arguments to pass.
  if (!what.s || !verb.s || (!args.empty() && !with.s)) return Fail(Errc::IO, "oleaut32: no string for the shell");
  // Those left VT_EMPTY count as omitted: vDir always, vArgs when args is empty.
  VARIANT vArgs{}, vDir{}, vVerb{}, vShow{};
  if (!args.empty()) {
    vArgs.vt = VT_BSTR;
    // The VARIANT only borrows the string. Text frees it, so VariantClear must not be called on
    // it.
    vArgs.bstrVal = with.s;
  }
  vVerb.vt = VT_BSTR;
  vVerb.bstrVal = verb.s;
  vShow.vt = VT_I4;
  vShow.lVal = SW_SHOWNORMAL;
  // Success means the shell took the request; no process handle comes back to wait on.
  hr = shell.p->ShellExecute(what.s, vArgs, vDir, vVerb, vShow);
  if (FAILED(hr)) return Fail(Step("ShellExecute", hr));
  return Ok();
}

}  // namespace velmo::shell
