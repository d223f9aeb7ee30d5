// The adapter hooks on Windows: Wintun adapters named after the network with
// a GUID derived from the name, and their IPv4 configuration through IP
// Helper (the interface row, the one /32 address, on-link routes). Every
// system entry point comes from the replaceable table in wintun.h.

#include "platform/windows/wintun.h"

#include <map>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "base/ipv4.h"
#include "platform/netcfg.h"
#include "platform/sockaddr.h"
#include "platform/wgdev.h"
#include "platform/windows/win_util.h"

namespace cwent::platform {
namespace windows_internal {

// Keeps the number as a typed payload beside the text, so callers can still branch on it through
// CodeOf after the error has been wrapped with %w.
base::Error SystemCodeError(std::string_view op, DWORD code) {
  return base::Error::WithPayload(SystemCode{code}, base::Sprintf("%s: %s", std::string(op), ErrorText(code)));
}

// Gives 0, the same value as ERROR_SUCCESS, for an error without a SystemCode payload. Compare the
// result with a specific failure code; a 0 does not mean that the call succeeded.
DWORD CodeOf(const base::Error& err) {
  const auto* c = err.As<SystemCode>();
  return c != nullptr ? c->code : 0;
}

namespace {

// Leaves *out untouched when the module is null or lacks the export, so the caller may fill in a
// fallback afterwards. The cast goes through a plain function pointer type because a direct cast
// from FARPROC draws compiler warnings about mismatched signatures.
template <class F>
bool bindProc(HMODULE module, const char* name, F* out) {
  FARPROC p = module != nullptr ? GetProcAddress(module, name) : nullptr;
  if (p == nullptr) return false;
  *out = reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
  return true;
}

// Loads the library once per process and hands out copies of the table under the lock. Only
// success is remembered: after a failure the next call tries again, so a wintun.dll put in place
// meanwhile is found without a restart.
DWORD loadWintun(WintunCalls* out) {
  static std::mutex mu;
  static bool loaded = false;
  static WintunCalls calls{};
  std::lock_guard lk(mu);
  if (!loaded) {
    // The program's own folder, then System32: never the working directory
    // or the search path, where anyone could have put a wintun.dll.
    HMODULE m = LoadLibraryExW(L"wintun.dll", nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (m == nullptr) return GetLastError();
    WintunCalls c{};
    // The entries are bound into a local table, and the chain stops at the first missing one. A
    // half-filled table therefore never reaches the shared copy.
    bool ok = bindProc(m, "WintunCreateAdapter", &c.CreateAdapter) && bindProc(m, "WintunCloseAdapter", &c.CloseAdapter) &&
              bindProc(m, "WintunGetAdapterLUID", &c.GetAdapterLUID) &&
              bindProc(m, "WintunStartSession", &c.StartSession) && bindProc(m, "WintunEndSession", &c.EndSession) &&
              bindProc(m, "WintunGetReadWaitEvent", &c.GetReadWaitEvent) &&
              bindProc(m, "WintunReceivePacket", &c.ReceivePacket) &&
              bindProc(m, "WintunReleaseReceivePacket", &c.ReleaseReceivePacket) &&
              bindProc(m, "WintunAllocateSendPacket", &c.AllocateSendPacket) &&
              bindProc(m, "WintunSendPacket", &c.SendPacket);
    if (!ok) {
      FreeLibrary(m);
      return ERROR_PROC_NOT_FOUND;
    }
    // From here on the module stays loaded, since the function pointers in this table and in its
    // copies point into it.
    calls = c;
    loaded = true;
  }
  *out = calls;
  return ERROR_SUCCESS;
}

// Stand-ins for IP Helper entries the system lacks (older systems, wine).
template <class... A>
DWORD WINAPI missingProc(A...) {
  // Takes the signature of the entry it replaces and answers with an ordinary error code, so a
  // missing entry takes the same error path as a failed call.
  return ERROR_PROC_NOT_FOUND;
}
// An initializer returns nothing and cannot report that it is missing. It clears the row instead,
// and the call that uses the row reports the error.
template <class Row>
void WINAPI zeroRow(Row* row) {
  *row = Row{};
}
void WINAPI keepTable(void*) {}

// Drops fractions of a millisecond: 200,000,000 ns gives 200 and 1,900,000 ns gives 1. Negative
// durations become 0, because the cast to the unsigned DWORD would turn them into a very long
// sleep.
void sleepFor(base::Duration d) {
  int64_t ms = d.nanoseconds() / 1000000;
  ::Sleep(static_cast<DWORD>(ms > 0 ? ms : 0));
}

// Guards the map behind luidCache(); hold it for each access.
std::mutex luid_mu;
std::map<std::string, uint64_t>& luidCache() {
  // Allocated and never deleted, so the map is still usable by code that runs during static
  // destruction at exit.
  static auto* cache = new std::map<std::string, uint64_t>();
  return *cache;
}

}  // namespace

// Binds at run time, so the program starts even where an entry is missing. If iphlpapi.dll itself
// fails to load, the handle is null and each bind below takes its fallback, which leaves no null
// pointer in the table. Wintun is not touched here: only its loader is stored, and CreateTUN runs
// it.
NetcfgCalls SystemNetcfgCalls() {
  NetcfgCalls c{};
  c.LoadWintun = loadWintun;
  HMODULE ip = LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  auto bind = [ip](const char* name, auto* out, auto fallback) {
    if (!bindProc(ip, name, out)) *out = fallback;
  };
  bind("ConvertInterfaceAliasToLuid", &c.ConvertInterfaceAliasToLuid, &missingProc<const wchar_t*, NET_LUID*>);
  bind("InitializeIpInterfaceEntry", &c.InitializeIpInterfaceEntry, &zeroRow<MIB_IPINTERFACE_ROW>);
  bind("GetIpInterfaceEntry", &c.GetIpInterfaceEntry, &missingProc<MIB_IPINTERFACE_ROW*>);
  bind("SetIpInterfaceEntry", &c.SetIpInterfaceEntry, &missingProc<MIB_IPINTERFACE_ROW*>);
  bind("GetUnicastIpAddressTable", &c.GetUnicastIpAddressTable,
       &missingProc<ADDRESS_FAMILY, MIB_UNICASTIPADDRESS_TABLE**>);
  bind("FreeMibTable", &c.FreeMibTable, &keepTable);
  bind("InitializeUnicastIpAddressEntry", &c.InitializeUnicastIpAddressEntry, &zeroRow<MIB_UNICASTIPADDRESS_ROW>);
  bind("CreateUnicastIpAddressEntry", &c.CreateUnicastIpAddressEntry, &missingProc<const MIB_UNICASTIPADDRESS_ROW*>);
  bind("DeleteUnicastIpAddressEntry", &c.DeleteUnicastIpAddressEntry, &missingProc<const MIB_UNICASTIPADDRESS_ROW*>);
  bind("InitializeIpForwardEntry", &c.InitializeIpForwardEntry, &zeroRow<MIB_IPFORWARD_ROW2>);
  bind("CreateIpForwardEntry2", &c.CreateIpForwardEntry2, &missingProc<const MIB_IPFORWARD_ROW2*>);
  bind("DeleteIpForwardEntry2", &c.DeleteIpForwardEntry2, &missingProc<const MIB_IPFORWARD_ROW2*>);
  c.Sleep = sleepFor;
  return c;
}

// Built on first use and returned by reference, so a replaced table is seen by later calls. The
// functions here fetch it anew each time they run.
NetcfgCalls& ActiveNetcfgCalls() {
  static NetcfgCalls calls = SystemNetcfgCalls();
  return calls;
}

void CacheAdapterLUID(const std::string& name, uint64_t luid) {
  std::lock_guard lk(luid_mu);
  luidCache()[name] = luid;
}

// Erases only when the stored LUID is still the one given. If the name has passed from LUID A to a
// new adapter B, forgetting A late leaves B's entry alone.
void ForgetAdapterLUID(const std::string& name, uint64_t luid) {
  std::lock_guard lk(luid_mu);
  auto it = luidCache().find(name);
  if (it != luidCache().end() && it->second == luid) luidCache().erase(it);
}

void ForgetAdapterLUIDs() {
  std::lock_guard lk(luid_mu);
  luidCache().clear();
}

}  // namespace windows_internal

namespace {

using namespace windows_internal;

// The only code that retryWhileNotFound waits on. ERROR_FILE_NOT_FOUND counts as gone below but is
// not waited for.
constexpr DWORD kNotFound = ERROR_NOT_FOUND;                 // 1168
// How the route and address calls say that the row's interface does not
// exist (ERROR_FILE_NOT_FOUND) or the row is not there (ERROR_NOT_FOUND).
bool isGone(DWORD rc) { return rc == ERROR_NOT_FOUND || rc == ERROR_FILE_NOT_FOUND; }
// Read in two ways: for a route it means the work is already done, for an address it is a failure.
constexpr DWORD kAlreadyExists = ERROR_OBJECT_ALREADY_EXISTS;  // 5010
constexpr wchar_t kTunnelType[] = L"Corwent";
constexpr char kWintunPage[] = "https://www.wintun.net/";
// The ring between the driver and us, each way (a power of two in Wintun's
// allowed range).
constexpr DWORD kRingCapacity = 0x800000;

// GetModuleFileNameW returns 0 on failure and the full buffer size when the path was cut off; both
// give an empty name rather than a wrong one. Otherwise the part after the last slash is kept:
// C:\apps\x.exe gives x.exe.
std::string programBaseName() {
  wchar_t buf[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, buf, MAX_PATH);
  std::wstring path(buf, n < MAX_PATH ? n : 0);
  size_t slash = path.find_last_of(L"\\/");
  return Narrow(slash == std::wstring::npos ? path : path.substr(slash + 1));
}

GUID toGUID(const AdapterGUIDValue& v) {
  GUID g{};
  g.Data1 = v.data1;
  g.Data2 = v.data2;
  g.Data3 = v.data3;
  for (size_t i = 0; i < 8; ++i) g.Data4[i] = v.data4[i];
  return g;
}

// Wraps the cause with %w, so CodeOf still finds ERROR_MOD_NOT_FOUND behind the longer message.
base::Error wintunMissing(const base::Error& cause) {
  return base::Errorf("%w: wintun.dll not found; put it (%s, amd64) next to %s", cause, kWintunPage,
                      programBaseName());
}

// The adapter's LUID: the cache first, else the system's interface of that
// name.
base::Result<NET_LUID> adapterLUID(const std::string& name) {
  {
    // The lock covers only the cache lookup and is released before the system is asked.
    std::lock_guard lk(luid_mu);
    auto it = luidCache().find(name);
    if (it != luidCache().end()) {
      NET_LUID luid{};
      luid.Value = it->second;
      return luid;
    }
  }
  NET_LUID luid{};
  // An answer from the system is not cached. Only CacheAdapterLUID adds entries, so an interface
  // found this way is looked up again on each call.
  DWORD rc = ActiveNetcfgCalls().ConvertInterfaceAliasToLuid(Widen(name).c_str(), &luid);
  if (rc != NO_ERROR) return base::Errorf("interface %s: %w", name, SystemCodeError("look up interface", rc));
  return luid;
}

// Other errors end the retry at once. The pause comes from the replaceable table, which lets tests
// run it without real waiting.
base::Error retryWhileNotFound(const std::function<base::Error()>& op) {
  return RetryNotFound(op, [](const base::Error& err) { return CodeOf(err) == kNotFound; },
                       ActiveNetcfgCalls().Sleep);
}

void setIPv4(SOCKADDR_INET* sa, base::IPv4Addr addr) {
  *sa = SOCKADDR_INET{};
  sa->Ipv4.sin_family = AF_INET;
  sa->Ipv4.sin_addr.s_addr = htonl(addr.value());
}

// Reads, changes and writes back the row, so settings not named here keep the system's values.
// Family and InterfaceLuid are the key of the read and must be set before it.
base::Error configureRow(NET_LUID luid, int mtu) {
  const NetcfgCalls& c = ActiveNetcfgCalls();
  MIB_IPINTERFACE_ROW row;
  c.InitializeIpInterfaceEntry(&row);
  row.Family = AF_INET;
  row.InterfaceLuid = luid;
  if (DWORD rc = c.GetIpInterfaceEntry(&row); rc != NO_ERROR) return SystemCodeError("read interface", rc);
  row.RouterDiscoveryBehavior = RouterDiscoveryDisabled;
  // Without duplicate address detection a new address need not wait in a tentative state before it
  // can be used.
  row.DadTransmits = 0;
  row.ManagedAddressConfigurationSupported = FALSE;
  row.OtherStatefulConfigurationSupported = FALSE;
  // Zero or a negative MTU leaves the system's value in place.
  if (mtu > 0) row.NlMtu = static_cast<ULONG>(mtu);
  // The system refuses an IPv4 row written back with the site prefix it read.
  row.SitePrefixLength = 0;
  if (DWORD rc = c.SetIpInterfaceEntry(&row); rc != NO_ERROR) return SystemCodeError("write interface", rc);
  return {};
}

// Removes all IPv4 addresses of the adapter, including one equal to addr, and then adds addr. Each
// run lists the addresses afresh, so it can be repeated from the start by the retry.
base::Error replaceAddresses(NET_LUID luid, base::IPv4Addr addr) {
  const NetcfgCalls& c = ActiveNetcfgCalls();
  MIB_UNICASTIPADDRESS_TABLE* table = nullptr;
  if (DWORD rc = c.GetUnicastIpAddressTable(AF_INET, &table); rc != NO_ERROR) {
    return SystemCodeError("list addresses", rc);
  }
  DWORD rc = NO_ERROR;
  // A real failure ends the loop through rc instead of returning, so the table is freed on that
  // path too.
  for (ULONG i = 0; i < table->NumEntries && rc == NO_ERROR; ++i) {
    const MIB_UNICASTIPADDRESS_ROW& old = table->Table[i];
    // The table lists the addresses of all interfaces; those of other interfaces must stay.
    if (old.InterfaceLuid.Value != luid.Value) continue;
    rc = c.DeleteUnicastIpAddressEntry(&old);
    if (isGone(rc)) rc = NO_ERROR;  // gone meanwhile
  }
  c.FreeMibTable(table);
  if (rc != NO_ERROR) return SystemCodeError("remove address", rc);
  MIB_UNICASTIPADDRESS_ROW row;
  c.InitializeUnicastIpAddressEntry(&row);
  row.InterfaceLuid = luid;
  setIPv4(&row.Address, addr);
  // A /32 covers the address alone, so other hosts are reached through the adapter only by routes
  // added separately.
  row.OnLinkPrefixLength = 32;
  row.DadState = IpDadStatePreferred;
  if (DWORD add = c.CreateUnicastIpAddressEntry(&row); add != NO_ERROR) return SystemCodeError("add address", add);
  return {};
}

MIB_IPFORWARD_ROW2 routeRow(NET_LUID luid, const base::IPv4Prefix& prefix) {
  MIB_IPFORWARD_ROW2 row;
  ActiveNetcfgCalls().InitializeIpForwardEntry(&row);
  row.InterfaceLuid = luid;
  setIPv4(&row.DestinationPrefix.Prefix, prefix.Masked().addr());
  row.DestinationPrefix.PrefixLength = static_cast<UINT8>(prefix.bits());
  setIPv4(&row.NextHop, base::IPv4Addr());  // on-link
  row.Metric = 0;
  return row;
}

}  // namespace

base::Result<std::unique_ptr<Tun>> CreateTUN(std::string_view name_view, int mtu) {
  const std::string name(name_view);
  WintunCalls wintun{};
  if (DWORD rc = ActiveNetcfgCalls().LoadWintun(&wintun); rc != ERROR_SUCCESS) {
    base::Error err = SystemCodeError("load wintun.dll", rc);
    return rc == ERROR_MOD_NOT_FOUND ? wintunMissing(err) : err;
  }
  // The tunnel type is passed with every creation.
  GUID guid = toGUID(AdapterGUID(name));
  WintunAdapterHandle adapter = wintun.CreateAdapter(Widen(name).c_str(), kTunnelType, &guid);
  if (adapter == nullptr) {
    // Read straight after the failed call, before another call can replace the thread's last
    // error.
    DWORD rc = GetLastError();
    base::Error err = SystemCodeError("wintun create adapter", rc);
    return rc == ERROR_MOD_NOT_FOUND ? wintunMissing(err) : err;
  }
  NET_LUID luid{};
  wintun.GetAdapterLUID(adapter, &luid);
  WintunSessionHandle session = wintun.StartSession(adapter, kRingCapacity);
  if (session == nullptr) {
    // The error is built before the adapter is closed, since closing may change the last error.
    base::Error err = SystemCodeError("wintun start session", GetLastError());
    wintun.CloseAdapter(adapter);
    return err;
  }
  // Cached only once the session runs, so a failed creation leaves no entry. ConfigureIPv4 and the
  // route calls then find the adapter without asking for its name.
  CacheAdapterLUID(name, luid.Value);
  return NewWintunTun(wintun, adapter, session, name, mtu);
}

// The name and the address are both checked before the first write, so a bad argument changes
// nothing. The two writes are retried separately, because a fresh adapter's row and address list
// may appear at different times.
base::Error ConfigureIPv4(const std::string& name, const std::string& address, int mtu) {
  auto luid = adapterLUID(name);
  if (!luid.ok()) return luid.error();
  auto addr = base::IPv4Addr::Parse(address);
  if (!addr.ok()) return base::Errorf("invalid IPv4 address %q", address);
  // No rollback: a row written before a failed address stays written.
  if (base::Error err = retryWhileNotFound([&] { return configureRow(*luid, mtu); })) {
    return base::Errorf("configure %s (MTU %d): %w", name, mtu, err);
  }
  if (base::Error err = retryWhileNotFound([&] { return replaceAddresses(*luid, *addr); })) {
    // The adapter's own addresses were removed just before, so a clash here points to another
    // interface.
    if (CodeOf(err) == kAlreadyExists) {
      return base::Errorf("assign %s to %s: the address is already used by another interface: %w", address, name, err);
    }
    return base::Errorf("assign %s to %s: %w", address, name, err);
  }
  return {};
}

base::Error AddRoute(const std::string& name, const std::string& prefix) { return AddRouteMetric(name, prefix, 0); }

base::Error AddRouteMetric(const std::string& name, const std::string& prefix, int metric) {
  auto luid = adapterLUID(name);
  if (!luid.ok()) return luid.error();
  auto p = base::IPv4Prefix::Parse(prefix);
  if (!p.ok()) return p.error();
  MIB_IPFORWARD_ROW2 row = routeRow(*luid, *p);
  // A negative metric is treated as 0.
  row.Metric = static_cast<ULONG>(metric < 0 ? 0 : metric);
  DWORD rc = ActiveNetcfgCalls().CreateIpForwardEntry2(&row);
  // An existing route counts as success, so adding the same route twice is harmless.
  if (rc == NO_ERROR || rc == kAlreadyExists) return {};
  if (rc == ERROR_FILE_NOT_FOUND) ForgetAdapterLUID(name, luid->Value);  // looked up again next time
  return base::Errorf("route %s via %s: %w", prefix, name, SystemCodeError("add route", rc));
}

// Succeeds whenever the route is absent afterwards, whether it was removed now, was not there, or
// its interface has gone. A malformed prefix is reported only if the adapter was found.
base::Error DelRoute(const std::string& name, const std::string& prefix) {
  auto luid = adapterLUID(name);
  if (!luid.ok()) return {};  // no adapter, no route through it
  auto p = base::IPv4Prefix::Parse(prefix);
  if (!p.ok()) return p.error();
  MIB_IPFORWARD_ROW2 row = routeRow(*luid, *p);
  DWORD rc = ActiveNetcfgCalls().DeleteIpForwardEntry2(&row);
  if (rc == ERROR_FILE_NOT_FOUND) ForgetAdapterLUID(name, luid->Value);  // that adapter is gone
  if (rc == NO_ERROR || isGone(rc)) return {};
  return base::Errorf("unroute %s via %s: %w", prefix, name, SystemCodeError("delete route", rc));
}

base::Result<base::IPv4Addr> RouteSource(const std::string& address) {
  std::optional<base::IPv4Addr> target = sockaddr_internal::ParseV4OrMapped(address);
  if (!target) return base::Errorf("invalid IPv4 address %q", address);
  if (!EnsureWinsock()) return base::Error::New("route interface: winsock unavailable");
  SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return SystemCodeError("socket", static_cast<DWORD>(WSAGetLastError()));
  // The port only completes the address; no datagram goes to it.
  sockaddr_in to = sockaddr_internal::SockAddr4(*target, 9);
  // Connecting a UDP socket sends nothing: the system only picks the route
  // and its source address.
  if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) == SOCKET_ERROR) {
    base::Error err = SystemCodeError(base::Sprintf("dial udp %s:9", target->String()), WSAGetLastError());
    closesocket(s);
    return err;
  }
  sockaddr_in local{};
  int len = sizeof(local);
  int rc = getsockname(s, reinterpret_cast<sockaddr*>(&local), &len);
  // Saved before closesocket, which may replace the error code. It is used only if getsockname
  // failed.
  DWORD saved = static_cast<DWORD>(WSAGetLastError());
  closesocket(s);
  if (rc == SOCKET_ERROR) return SystemCodeError("local address", saved);
  return sockaddr_internal::AddrOf(local);
}

// Index 0 is the plain name and higher ones count from 2: "cw" gives "cw", "cw 2", "cw 3" for 0, 1
// and 2.
base::Result<std::string> AdapterName(const std::string& base_name, int index) {
  if (base_name.empty()) return base::Error::New("adapter name is empty");
  if (index < 0) return base::Errorf("adapter index %d is negative", index);
  return index == 0 ? base_name : base::Sprintf("%s %d", base_name, index + 1);
}

}  // namespace cwent::platform
