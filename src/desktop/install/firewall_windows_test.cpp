// The direct path's rule in the system's firewall, read back through the
// firewall's own interface.
#include <windows.h>
#include <netfw.h>

#include <gtest/gtest.h>

#include "base/dll_windows.h"
#include "desktop/install/firewall.h"

namespace velmo::desktop {
namespace {

// Works on the machine's real firewall: it replaces a rule of the same name and removes it at the
// end, so it needs the rights to change rules.
TEST(Firewall, TheDirectPathRuleIsNarrowAndGoesAgain) {
  auto made = AllowDirectPath("C:\\Program Files\\Velmo\\Velmo.exe");
  ASSERT_TRUE(made) << made.error().Text();

  constexpr CLSID kPolicy2 = {0xe2b3c97f, 0x6ae1, 0x41ac, {0x81, 0x7a, 0xf6, 0xf9, 0x21, 0x66, 0xd7, 0xdd}};
  constexpr IID kIPolicy2 = {0x98325047, 0xc671, 0x4174, {0x8d, 0x81, 0xde, 0xfc, 0xd3, 0xf0, 0x31, 0x86}};
  using InitFn = HRESULT(WINAPI*)(LPVOID, DWORD);
  using CreateFn = HRESULT(WINAPI*)(REFCLSID, LPUNKNOWN, DWORD, REFIID, LPVOID*);
  using AllocFn = BSTR(WINAPI*)(const OLECHAR*);
  static const auto init = win::Bind<InitFn>(L"ole32.dll", "CoInitializeEx");
  static const auto create = win::Bind<CreateFn>(L"ole32.dll", "CoCreateInstance");
  static const auto alloc = win::Bind<AllocFn>(L"oleaut32.dll", "SysAllocString");
  // AllowDirectPath balanced its own COM initialisation before returning, so the thread needs one
  // here for the interfaces the test holds itself.
  init(nullptr, COINIT_APARTMENTTHREADED);
  INetFwPolicy2* policy = nullptr;
  ASSERT_TRUE(SUCCEEDED(create(kPolicy2, nullptr, CLSCTX_INPROC_SERVER, kIPolicy2, reinterpret_cast<void**>(&policy))));
  INetFwRules* rules = nullptr;
  ASSERT_TRUE(SUCCEEDED(policy->get_Rules(&rules)));
  LONG count = 0;
  rules->get_Count(&count);
  // The assertion below leaves the test when it fails, so the removal has to come before it.
  if (count == 0) (void)RemoveDirectPathRule();
  ASSERT_GT(count, 0) << "this firewall keeps no rules at all, so the rule was not kept";
  BSTR name = alloc(win::Wide(kDirectPathRule).c_str());
  INetFwRule* rule = nullptr;
  ASSERT_TRUE(SUCCEEDED(rules->Item(name, &rule)));
  BSTR app = nullptr, remote = nullptr;
  LONG proto = 0;
  NET_FW_RULE_DIRECTION dir{};
  rule->get_ApplicationName(&app);
  rule->get_RemoteAddresses(&remote);
  rule->get_Protocol(&proto);
  rule->get_Direction(&dir);
  EXPECT_EQ(win::UTF8(app), "C:\\Program Files\\Velmo\\Velmo.exe");
  // Looks for the pool's base address alone, since the firewall may write the range back with a
  // mask or in another form.
  EXPECT_NE(win::UTF8(remote).find("198.51.100.0"), std::string::npos) << win::UTF8(remote);
  EXPECT_EQ(proto, NET_FW_IP_PROTOCOL_TCP);
  EXPECT_EQ(dir, NET_FW_RULE_DIR_IN);
  rule->Release();

  // Initialises COM a second time on this thread and undoes just that, so the rules pointer held
  // here stays usable.
  ASSERT_TRUE(RemoveDirectPathRule());
  // The old pointer was released above; clearing it keeps a stale address from standing where Item
  // may store a result.
  rule = nullptr;
  // The lookup goes through the collection obtained before the removal, which must show the
  // change.
  EXPECT_FALSE(SUCCEEDED(rules->Item(name, &rule)));
  rules->Release();
  policy->Release();
}

}  // namespace
}  // namespace velmo::desktop
