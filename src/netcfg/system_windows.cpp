// The System over the IP Helper (iphlpapi.dll, bound by name on first use):
// interface rows and their IPv4 settings, the IPv4 unicast address table and
// the IPv4 route table. Windows has no policy rules: Rules is empty and the
// main table is the only one.
#include <algorithm>
#include <map>
#include <type_traits>

#include "base/dll_windows.h"
#include "base/strings.h"
#include "netcfg/rows_windows.h"
#include "netcfg/system.h"

namespace velmo::netcfg {
namespace {

// The functions of the IP Helper this adapter calls.
struct IPHelper {
  // Each pointer takes its type from the SDK's own declaration, so a call through it is checked
  // like a direct call. decltype never evaluates its operand, so naming the function here doesn't
  // link against it.
  decltype(&::GetIfTable2) GetIfTable2 = nullptr;
  decltype(&::GetIpInterfaceTable) GetIpInterfaceTable = nullptr;
  decltype(&::GetIpInterfaceEntry) GetIpInterfaceEntry = nullptr;
  decltype(&::SetIpInterfaceEntry) SetIpInterfaceEntry = nullptr;
  decltype(&::GetUnicastIpAddressTable) GetUnicastIpAddressTable = nullptr;
  decltype(&::InitializeUnicastIpAddressEntry) InitializeUnicastIpAddressEntry = nullptr;
  decltype(&::CreateUnicastIpAddressEntry) CreateUnicastIpAddressEntry = nullptr;
  decltype(&::DeleteUnicastIpAddressEntry) DeleteUnicastIpAddressEntry = nullptr;
  decltype(&::GetIpForwardTable2) GetIpForwardTable2 = nullptr;
  decltype(&::InitializeIpForwardEntry) InitializeIpForwardEntry = nullptr;
  decltype(&::CreateIpForwardEntry2) CreateIpForwardEntry2 = nullptr;
  decltype(&::DeleteIpForwardEntry2) DeleteIpForwardEntry2 = nullptr;
  decltype(&::FreeMibTable) FreeMibTable = nullptr;
  const char* missing = nullptr;  // the first reader not found
};

// The table is filled on the first call and constant afterwards; the static's initialisation also
// holds when several threads arrive at once. A function not found then stays null for the life of
// the process, as nothing binds it again.
const IPHelper& Helper() {
  static const IPHelper h = [] {
    IPHelper r;
    void* m = velmo::win::SystemLibrary(L"iphlpapi.dll");
    auto bind = [&](auto& fn, const char* name, bool reader) {
      // fn is a reference to the pointer, so decltype(fn) is a reference type; the reference is
      // stripped to cast to the plain function pointer type.
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(velmo::win::Export(m, name));
      // Only the first gap is kept: with GetIfTable2 and FreeMibTable both absent, missing names
      // GetIfTable2.
      if (!fn && reader && !r.missing) r.missing = name;
    };
    // Without the readers there is no System; a missing writer fails its
    // own call (Unsupported).
    bind(r.GetIfTable2, "GetIfTable2", true);
    bind(r.GetIpInterfaceTable, "GetIpInterfaceTable", true);
    bind(r.GetUnicastIpAddressTable, "GetUnicastIpAddressTable", true);
    bind(r.GetIpForwardTable2, "GetIpForwardTable2", true);
    bind(r.FreeMibTable, "FreeMibTable", true);
    bind(r.GetIpInterfaceEntry, "GetIpInterfaceEntry", false);
    bind(r.SetIpInterfaceEntry, "SetIpInterfaceEntry", false);
    bind(r.InitializeUnicastIpAddressEntry, "InitializeUnicastIpAddressEntry", false);
    bind(r.CreateUnicastIpAddressEntry, "CreateUnicastIpAddressEntry", false);
    bind(r.DeleteUnicastIpAddressEntry, "DeleteUnicastIpAddressEntry", false);
    bind(r.InitializeIpForwardEntry, "InitializeIpForwardEntry", false);
    bind(r.CreateIpForwardEntry2, "CreateIpForwardEntry2", false);
    bind(r.DeleteIpForwardEntry2, "DeleteIpForwardEntry2", false);
    return r;
  }();
  return h;
}

// Turns a null pointer into an Unsupported error that names the function. Writers go through this
// before they are called, since Helper leaves them null without setting missing.
Result<void> Need(const void* fn, const char* name) {
  if (fn) return Ok();
  return Fail(Errc::Unsupported, Cat("iphlpapi.dll: ", name, " not found"));
}

// The IP Helper returns its error code directly, so rc comes from the call itself and not from
// GetLastError.
Error SysErr(std::string what, DWORD rc) { return velmo::win::SystemError(velmo::win::ErrcOf(rc), std::move(what), rc); }

// A table the IP Helper allocated, freed with FreeMibTable.
template <class T>
struct Table {
  // The API call fills this through &t. It stays null if the call never set it, and the destructor
  // then frees nothing. Each Table owns its allocation, so keep it a local and don't copy it: a
  // copy would free the same memory twice.
  T* t = nullptr;
  ~Table() {
    if (t) Helper().FreeMibTable(t);
  }
};

// Holds no state: every method asks Windows afresh, so a result is a snapshot that may be outdated
// by the next call. The readers are called without a null check because NewSystem makes no object
// when one is missing.
class WindowsSystem final : public System {
 public:
  Result<std::vector<Link>> Links() override {
    const IPHelper& h = Helper();
    Table<MIB_IF_TABLE2> ifs;
    if (DWORD rc = h.GetIfTable2(&ifs.t); rc != NO_ERROR) return Fail(SysErr("GetIfTable2", rc));
    Table<MIB_IPINTERFACE_TABLE> ips;
    if (DWORD rc = h.GetIpInterfaceTable(AF_INET, &ips.t); rc != NO_ERROR) return Fail(SysErr("GetIpInterfaceTable", rc));
    // Joins the two tables by LUID. The map points into the rows of ips, so ips has to stay alive
    // until the loop below is done.
    std::map<std::uint64_t, const MIB_IPINTERFACE_ROW*> v4;
    for (ULONG i = 0; i < ips.t->NumEntries; ++i) v4[ips.t->Table[i].InterfaceLuid.Value] = &ips.t->Table[i];
    std::vector<Link> out;
    for (ULONG i = 0; i < ifs.t->NumEntries; ++i) {
      const MIB_IF_ROW2& row = ifs.t->Table[i];
      auto it = v4.find(row.InterfaceLuid.Value);
      // An interface without an IPv4 row is still listed; LinkOf gets a null pointer for it.
      out.push_back(netcfg::win::LinkOf(row, it == v4.end() ? nullptr : it->second));
    }
    return out;
  }

  Result<Settings> GetSettings(std::uint64_t luid) override {
    auto row = Row(luid);
    if (!row) return Fail(row.error());
    return netcfg::win::SettingsOf(*row);
  }

  // Reads the current row, applies s to it and writes the whole row back, so an interface without
  // IPv4 settings fails in Row before anything is written.
  Result<void> SetSettings(std::uint64_t luid, const Settings& s) override {
    if (auto r = Need(reinterpret_cast<const void*>(Helper().SetIpInterfaceEntry), "SetIpInterfaceEntry"); !r) return r;
    auto row = Row(luid);
    if (!row) return Fail(row.error());
    netcfg::win::ApplySettings(*row, s);
    if (DWORD rc = Helper().SetIpInterfaceEntry(&*row); rc != NO_ERROR) return Fail(SysErr("SetIpInterfaceEntry", rc));
    return Ok();
  }

  Result<void> SetAddresses(std::uint64_t luid, const Prefix& address) override {
    if (!address.IsValid() || !address.Addr().Is4()) return Fail(Errc::Invalid, Cat(address, ": not an IPv4 address"));
    const IPHelper& h = Helper();
    // All three functions are checked before the first delete, so a missing one can't leave the
    // interface stripped of its addresses.
    for (auto [fn, name] : {std::pair{reinterpret_cast<const void*>(h.InitializeUnicastIpAddressEntry), "InitializeUnicastIpAddressEntry"},
                            std::pair{reinterpret_cast<const void*>(h.CreateUnicastIpAddressEntry), "CreateUnicastIpAddressEntry"},
                            std::pair{reinterpret_cast<const void*>(h.DeleteUnicastIpAddressEntry), "DeleteUnicastIpAddressEntry"}})
      if (auto r = Need(fn, name); !r) return r;
    bool have = false;
    {
      Table<MIB_UNICASTIPADDRESS_TABLE> t;
      if (DWORD rc = h.GetUnicastIpAddressTable(AF_INET, &t.t); rc != NO_ERROR)
        return Fail(SysErr("GetUnicastIpAddressTable", rc));
      // The table is a copy taken by the call, so deleting addresses doesn't shift the entries
      // being walked.
      for (ULONG i = 0; i < t.t->NumEntries; ++i) {
        MIB_UNICASTIPADDRESS_ROW& row = t.t->Table[i];
        if (row.InterfaceLuid.Value != luid) continue;
        Address a = netcfg::win::AddressOf(row);
        if (a.prefix == address) {
          have = true;
          continue;
        }
        DWORD rc = h.DeleteUnicastIpAddressEntry(&row);
        // An address that vanished since the table was read is already in the wanted state.
        if (rc != NO_ERROR && rc != ERROR_NOT_FOUND)
          return Fail(SysErr(Cat("DeleteUnicastIpAddressEntry ", netcfg::win::AddrOf(row.Address)), rc));
      }
    }
    if (have) return Ok();
    MIB_UNICASTIPADDRESS_ROW row;
    // The defaults must come first: initialising after FillAddress would overwrite what it filled
    // in.
    h.InitializeUnicastIpAddressEntry(&row);
    netcfg::win::FillAddress(row, luid, address);
    // If the address appeared after the table was read, the goal is met and this counts as
    // success.
    if (DWORD rc = h.CreateUnicastIpAddressEntry(&row); rc != NO_ERROR && rc != ERROR_OBJECT_ALREADY_EXISTS)
      return Fail(SysErr(Cat("CreateUnicastIpAddressEntry ", address), rc));
    return Ok();
  }

  Result<std::vector<Address>> Addresses() override {
    Table<MIB_UNICASTIPADDRESS_TABLE> t;
    if (DWORD rc = Helper().GetUnicastIpAddressTable(AF_INET, &t.t); rc != NO_ERROR)
      return Fail(SysErr("GetUnicastIpAddressTable", rc));
    std::vector<Address> out;
    for (ULONG i = 0; i < t.t->NumEntries; ++i) {
      Address a = netcfg::win::AddressOf(t.t->Table[i]);
      // Rows that don't convert to a valid prefix are left out rather than failing the whole list.
      if (a.prefix.IsValid()) out.push_back(a);
    }
    return out;
  }

  Result<std::vector<Route>> Routes() override {
    Table<MIB_IPFORWARD_TABLE2> t;
    if (DWORD rc = Helper().GetIpForwardTable2(AF_INET, &t.t); rc != NO_ERROR)
      return Fail(SysErr("GetIpForwardTable2", rc));
    std::vector<Route> out;
    for (ULONG i = 0; i < t.t->NumEntries; ++i) {
      Route r = netcfg::win::RouteOf(t.t->Table[i]);
      if (r.dst.IsValid()) out.push_back(r);
    }
    return out;
  }

  Result<std::vector<Rule>> Rules() override { return std::vector<Rule>{}; }

  // Any other table number gives an empty list, not an error.
  Result<std::vector<Route>> TableRoutes(std::uint32_t table) override {
    if (table == kMainTable) return Routes();
    return std::vector<Route>{};
  }

  // Unlike SetAddresses, a route that already exists is reported as an error, and the caller
  // decides whether that matters.
  Result<void> AddRoute(const Route& r) override {
    if (!r.dst.IsValid() || !r.dst.Addr().Is4()) return Fail(Errc::Invalid, Cat(r.dst, ": not an IPv4 prefix"));
    const IPHelper& h = Helper();
    if (auto n = NeedRouteWriters(h.CreateIpForwardEntry2, "CreateIpForwardEntry2"); !n) return n;
    MIB_IPFORWARD_ROW2 row;
    h.InitializeIpForwardEntry(&row);
    netcfg::win::FillRoute(row, r);
    if (DWORD rc = h.CreateIpForwardEntry2(&row); rc != NO_ERROR) return Fail(SysErr("CreateIpForwardEntry2", rc));
    return Ok();
  }

  // Deleting a route that isn't there is likewise an error left to the caller.
  Result<void> DeleteRoute(const Route& r) override {
    if (!r.dst.IsValid() || !r.dst.Addr().Is4()) return Fail(Errc::Invalid, Cat(r.dst, ": not an IPv4 prefix"));
    const IPHelper& h = Helper();
    if (auto n = NeedRouteWriters(h.DeleteIpForwardEntry2, "DeleteIpForwardEntry2"); !n) return n;
    MIB_IPFORWARD_ROW2 row;
    h.InitializeIpForwardEntry(&row);
    netcfg::win::FillRoute(row, r);
    if (DWORD rc = h.DeleteIpForwardEntry2(&row); rc != NO_ERROR) return Fail(SysErr("DeleteIpForwardEntry2", rc));
    return Ok();
  }

 private:
  // Both route writers start from InitializeIpForwardEntry, so it is checked ahead of the function
  // asked for.
  static Result<void> NeedRouteWriters(const void* fn, const char* name) {
    if (auto r = Need(reinterpret_cast<const void*>(Helper().InitializeIpForwardEntry), "InitializeIpForwardEntry"); !r)
      return r;
    return Need(fn, name);
  }
  // Function pointers don't convert to const void* implicitly, so this overload casts them. The
  // inner call then passes exactly const void*, for which the non-template overload is preferred,
  // so it doesn't recurse.
  template <class F>
  static Result<void> NeedRouteWriters(F fn, const char* name) {
    return NeedRouteWriters(reinterpret_cast<const void*>(fn), name);
  }

  // The interface's IPv4 settings row. Where GetIpInterfaceEntry is missing
  // (older emulations of the API), the row comes from the whole table.
  Result<MIB_IPINTERFACE_ROW> Row(std::uint64_t luid) {
    const IPHelper& h = Helper();
    MIB_IPINTERFACE_ROW row{};
    // Family and LUID select the interface; the other fields start at zero and are filled by the
    // call.
    row.Family = AF_INET;
    row.InterfaceLuid.Value = luid;
    if (!h.GetIpInterfaceEntry) {
      Table<MIB_IPINTERFACE_TABLE> t;
      if (DWORD rc = h.GetIpInterfaceTable(AF_INET, &t.t); rc != NO_ERROR) return Fail(SysErr("GetIpInterfaceTable", rc));
      // The matching row is copied into the result before t frees the table.
      for (ULONG i = 0; i < t.t->NumEntries; ++i)
        if (t.t->Table[i].InterfaceLuid.Value == luid) return t.t->Table[i];
      return Fail(Errc::NotFound, Cat("interface ", luid, ": no IPv4 settings"));
    }
    DWORD rc = h.GetIpInterfaceEntry(&row);
    // These three codes are all taken as no such IPv4 interface, so callers see the same NotFound
    // as from the table path above.
    if (rc == ERROR_NOT_FOUND || rc == ERROR_FILE_NOT_FOUND || rc == ERROR_INVALID_PARAMETER)
      return Fail(Errc::NotFound, Cat("interface ", luid, ": no IPv4 settings"));
    if (rc != NO_ERROR) return Fail(SysErr("GetIpInterfaceEntry", rc));
    return row;
  }
};

}  // namespace

// A missing reader is refused here, once. A missing writer still gives a System that can read, and
// only the calls that need that writer fail.
Result<std::shared_ptr<System>> NewSystem(SystemOptions) {
  // The IP Helper's calls return on their own; they take no time limit.
  if (const char* missing = Helper().missing)
    return Fail(Errc::Unsupported, Cat("iphlpapi.dll: ", missing, " not found"));
  return std::shared_ptr<System>(std::make_shared<WindowsSystem>());
}

}  // namespace velmo::netcfg
