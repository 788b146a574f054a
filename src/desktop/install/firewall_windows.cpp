// The rule through Windows Firewall's COM interface (INetFwPolicy2 and its
// INetFwRules collection, INetFwRule for the rule), bound from ole32 and
// oleaut32 on first use.
#include <windows.h>
#include <netfw.h>

#include "base/dll_windows.h"
#include "base/strings.h"
#include "desktop/install/firewall.h"
#include "split/stack.h"

namespace velmo::desktop {
namespace {

// Each class id is used with the interface id after it: CoCreateInstance takes the first to choose
// the object and the second to choose the interface returned.
constexpr CLSID kPolicy2 = {0xe2b3c97f, 0x6ae1, 0x41ac, {0x81, 0x7a, 0xf6, 0xf9, 0x21, 0x66, 0xd7, 0xdd}};
constexpr IID kIPolicy2 = {0x98325047, 0xc671, 0x4174, {0x8d, 0x81, 0xde, 0xfc, 0xd3, 0xf0, 0x31, 0x86}};
constexpr CLSID kRule = {0x2c5bc43e, 0x3369, 0x4c33, {0xab, 0x0c, 0xbe, 0x94, 0x69, 0x67, 0x7a, 0xf4}};
constexpr IID kIRule = {0xaf230d27, 0xbaba, 0x4e42, {0xac, 0xed, 0xf5, 0x24, 0xf2, 0x2c, 0xfc, 0xe2}};

struct COM {
  HRESULT(WINAPI* init)(LPVOID, DWORD) = nullptr;
  void(WINAPI* uninit)() = nullptr;
  HRESULT(WINAPI* create)(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*) = nullptr;
  BSTR(WINAPI* alloc)(const OLECHAR*) = nullptr;
  void(WINAPI* free)(BSTR) = nullptr;
};

const COM& Api() {
  // A function's static is initialised once, even when threads arrive together, so the libraries
  // are bound a single time.
  static const COM c = [] {
    COM x;
    x.init = win::Bind<decltype(x.init)>(L"ole32.dll", "CoInitializeEx");
    x.uninit = win::Bind<decltype(x.uninit)>(L"ole32.dll", "CoUninitialize");
    x.create = win::Bind<decltype(x.create)>(L"ole32.dll", "CoCreateInstance");
    x.alloc = win::Bind<decltype(x.alloc)>(L"oleaut32.dll", "SysAllocString");
    x.free = win::Bind<decltype(x.free)>(L"oleaut32.dll", "SysFreeString");
    return x;
  }();
  return c;
}

Error Failed(const char* what, HRESULT hr) {
  return win::SystemError(Errc::Unavailable, Cat("firewall: ", what), static_cast<DWORD>(hr));
}

// A BSTR for one call.
class Text {
 public:
  // SysAllocString copies its input, so the temporary wide string may end with this line. The copy
  // belongs to this object.
  explicit Text(const std::string& s) : b_(Api().alloc(win::Wide(s).c_str())) {}
  ~Text() {
    if (b_) Api().free(b_);
  }
  // A copy would free the same BSTR twice.
  Text(const Text&) = delete;
  Text& operator=(const Text&) = delete;
  BSTR get() const { return b_; }

 private:
  BSTR b_;
};

// Holds one COM reference and releases it at the end of the scope; p stays null until a create or
// get call fills it, and then nothing is released.
template <class T>
struct Ref {
  T* p = nullptr;
  ~Ref() {
    if (p) p->Release();
  }
};

// Runs fn with the policy's rules on a thread initialised for COM here.
template <class F>
Result<void> WithRules(F fn) {
  const COM& c = Api();
  // Checks what the work cannot do without; uninit is tested separately where it is used.
  if (!c.init || !c.create || !c.alloc || !c.free) return Fail(Errc::Unsupported, "firewall: COM is not available");
  // May succeed with S_FALSE when the thread already has COM, which still has to be balanced, or
  // fail with RPC_E_CHANGED_MODE when the thread uses the other threading model. In that case COM
  // is usable, so the result is not treated as an error here.
  HRESULT in = c.init(nullptr, COINIT_APARTMENTTHREADED);
  // The inner function gives policy and rules a scope that ends before CoUninitialize; releasing
  // them after it would call into objects whose library may be unloaded.
  Result<void> out = [&]() -> Result<void> {
    Ref<INetFwPolicy2> policy;
    if (HRESULT hr = c.create(kPolicy2, nullptr, CLSCTX_INPROC_SERVER, kIPolicy2, reinterpret_cast<void**>(&policy.p));
        FAILED(hr))
      return Fail(Failed("policy", hr));
    Ref<INetFwRules> rules;
    if (HRESULT hr = policy.p->get_Rules(&rules.p); FAILED(hr)) return Fail(Failed("rules", hr));
    // fn borrows the collection for the length of this call and must not keep it.
    return fn(*rules.p);
  }();
  // Balances a successful initialisation, S_FALSE included. After a failed one the call would undo
  // somebody else's.
  if (SUCCEEDED(in) && c.uninit) c.uninit();
  return out;
}

}  // namespace

Result<void> AllowDirectPath(const std::string& exe) {
  return WithRules([&](INetFwRules& rules) -> Result<void> {
    Text name(kDirectPathRule);
    (void)rules.Remove(name.get());  // one rule of this name, made anew
    Ref<INetFwRule> rule;
    const COM& c = Api();
    if (HRESULT hr = c.create(kRule, nullptr, CLSCTX_INPROC_SERVER, kIRule, reinterpret_cast<void**>(&rule.p));
        FAILED(hr))
      return Fail(Failed("rule", hr));
    Text app(exe), remote(split::kWindowsPool.Masked().ToString()),
        desc("Lets split mode's direct path take the connections it translates");
    // Each setter runs only while those before it succeeded, so hr ends up holding the first
    // failure.
    HRESULT hr = rule.p->put_Name(name.get());
    if (SUCCEEDED(hr)) hr = rule.p->put_Description(desc.get());
    if (SUCCEEDED(hr)) hr = rule.p->put_ApplicationName(app.get());
    if (SUCCEEDED(hr)) hr = rule.p->put_Protocol(NET_FW_IP_PROTOCOL_TCP);
    if (SUCCEEDED(hr)) hr = rule.p->put_RemoteAddresses(remote.get());
    if (SUCCEEDED(hr)) hr = rule.p->put_Direction(NET_FW_RULE_DIR_IN);
    if (SUCCEEDED(hr)) hr = rule.p->put_Action(NET_FW_ACTION_ALLOW);
    // Covers the domain, private and public profiles, so the rule holds when Windows reclassifies
    // the network.
    if (SUCCEEDED(hr)) hr = rule.p->put_Profiles(NET_FW_PROFILE2_ALL);
    if (SUCCEEDED(hr)) hr = rule.p->put_Enabled(VARIANT_TRUE);
    if (FAILED(hr)) return Fail(Failed("rule settings", hr));
    // The settings above changed an object in memory; Add is what puts the rule in the firewall,
    // so a failed setting adds no half-made rule.
    if (hr = rules.Add(rule.p); FAILED(hr)) return Fail(Failed("add", hr));
    return Ok();
  });
}

Result<void> RemoveDirectPathRule() {
  return WithRules([](INetFwRules& rules) -> Result<void> {
    Text name(kDirectPathRule);
    // Here a failed removal is the result, while AllowDirectPath ignores it before adding.
    if (HRESULT hr = rules.Remove(name.get()); FAILED(hr)) return Fail(Failed("remove", hr));
    return Ok();
  });
}

}  // namespace velmo::desktop
