// The adapter hooks over a scripted system: what reaches Wintun and IP
// Helper, and how each system error code is reported. Wine has no Wintun
// driver and lacks most of these IP Helper entries, so only the real
// library's absence is checked against the system itself.

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/ipv4.h"
#include "platform/netcfg.h"
#include "platform/wgdev.h"
#include "platform/windows/win_util.h"
#include "platform/windows/wintun.h"

namespace cwent::platform {
namespace {

using namespace windows_internal;

// The adapter under test and an unrelated interface. Keeping them apart shows that addresses and
// routes of the other one are left alone.
constexpr uint64_t kAdapterLUID = 0x0047000001000000ull;
constexpr uint64_t kOtherLUID = 0x0006000002000000ull;

// What the scripted system holds and what it was asked. The table entries
// are plain function pointers, so they reach it through one global.
struct FakeSystem {
  // The error fields start as success, so a test sets only the failure it is about. Counters and
  // recorded rows add up over a whole test unless it resets them.
  DWORD load = ERROR_SUCCESS;
  DWORD create_error = ERROR_SUCCESS;
  std::wstring created_name, created_type;
  GUID created_guid{};
  int creates = 0;
  std::map<std::wstring, uint64_t> aliases;
  // Counts the questions by name. A count that stays put proves that the LUID came from the cache.
  int alias_lookups = 0;

  int row_not_found = 0;  // reads answering 1168 before the row shows up
  DWORD set_row_error = ERROR_SUCCESS;
  int row_reads = 0, row_writes = 0;
  // The one stored interface row: a read copies it out, and a successful write replaces it.
  MIB_IPINTERFACE_ROW row{};

  std::vector<MIB_UNICASTIPADDRESS_ROW> addresses;
  // Works like row_not_found, but for the address list, so each of the two steps can be delayed on
  // its own.
  int list_not_found = 0;
  DWORD add_address_error = ERROR_SUCCESS;
  DWORD delete_address_error = ERROR_SUCCESS;  // answered instead of removing

  // Rows are recorded even when the call then answers with an error, so a test can see what was
  // asked as well as what was granted.
  std::vector<MIB_IPFORWARD_ROW2> created_routes, deleted_routes;
  DWORD route_error = ERROR_SUCCESS, unroute_error = ERROR_SUCCESS;
  std::vector<base::Duration> sleeps;

  // The session's rings.
  std::mutex mu;
  std::deque<std::vector<uint8_t>> inbound;  // packets the driver has for us
  DWORD empty_error = ERROR_NO_MORE_ITEMS;   // what an empty receive ring answers
  std::vector<std::vector<uint8_t>> outbound;
  bool send_full = false;
  // One buffer serves both directions, so a pointer handed out holds good only until the next
  // receive or allocation.
  std::vector<uint8_t> pending;  // the packet being handed out or filled
  // A manual-reset event that starts unsignalled. None of the fakes signals it, so a read blocked
  // on an empty ring must be woken by other means, namely Close.
  HANDLE read_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool session_ended = false, adapter_closed = false;

  ~FakeSystem() { CloseHandle(read_event); }
};
// Set by the fixture's constructor and null outside its tests; the fakes use it without checking.
FakeSystem* sys = nullptr;

// Only their addresses matter: they serve as non-null handles, and the fakes never read through
// them.
int adapter_token, session_token;

// Records its arguments before it decides to fail, then reports as Wintun does: a null handle,
// with the reason in the thread's last error.
WintunAdapterHandle WINAPI fakeCreate(const wchar_t* name, const wchar_t* type, const GUID* guid) {
  ++sys->creates;
  sys->created_name = name;
  sys->created_type = type;
  sys->created_guid = *guid;
  if (sys->create_error != ERROR_SUCCESS) {
    SetLastError(sys->create_error);
    return nullptr;
  }
  return &adapter_token;
}
void WINAPI fakeCloseAdapter(WintunAdapterHandle) { sys->adapter_closed = true; }
void WINAPI fakeLUID(WintunAdapterHandle, NET_LUID* luid) { luid->Value = kAdapterLUID; }
WintunSessionHandle WINAPI fakeStart(WintunAdapterHandle, DWORD) { return &session_token; }
void WINAPI fakeEnd(WintunSessionHandle) { sys->session_ended = true; }
HANDLE WINAPI fakeReadEvent(WintunSessionHandle) { return sys->read_event; }
// An empty ring answers null with empty_error. ERROR_NO_MORE_ITEMS tells the reader to wait for
// more, while ERROR_HANDLE_EOF tells it that the adapter is going away.
BYTE* WINAPI fakeReceive(WintunSessionHandle, DWORD* size) {
  std::lock_guard lk(sys->mu);
  if (sys->inbound.empty()) {
    // Without the reset, an event that had been signalled would make the reader's next wait return
    // at once.
    ResetEvent(sys->read_event);
    SetLastError(sys->empty_error);
    return nullptr;
  }
  // The packet is moved out before its slot is popped, so the returned pointer stays valid after
  // the deque has changed.
  sys->pending = std::move(sys->inbound.front());
  sys->inbound.pop_front();
  *size = static_cast<DWORD>(sys->pending.size());
  return sys->pending.data();
}
void WINAPI fakeRelease(WintunSessionHandle, const BYTE*) {}
BYTE* WINAPI fakeAllocate(WintunSessionHandle, DWORD size) {
  // The answer Wintun gives when its send ring is full.
  if (sys->send_full) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  sys->pending.assign(size, 0);
  return sys->pending.data();
}
// Copies the buffer that fakeAllocate returned and the caller has filled since, so outbound holds
// exactly the bytes that were to be sent.
void WINAPI fakeSend(WintunSessionHandle, const BYTE*) { sys->outbound.push_back(sys->pending); }

// The table is filled by position, so the order of the fakes must follow the order of the members
// of WintunCalls.
DWORD fakeLoad(WintunCalls* out) {
  if (sys->load != ERROR_SUCCESS) return sys->load;
  *out = WintunCalls{fakeCreate,  fakeCloseAdapter, fakeLUID,    fakeStart, fakeEnd,
                     fakeReadEvent, fakeReceive,    fakeRelease, fakeAllocate, fakeSend};
  return ERROR_SUCCESS;
}

// Matches the name exactly, case included. An unknown name gives ERROR_INVALID_PARAMETER, which
// the expected messages below rely on.
DWORD WINAPI fakeAlias(const wchar_t* alias, NET_LUID* luid) {
  ++sys->alias_lookups;
  auto it = sys->aliases.find(alias);
  if (it == sys->aliases.end()) return ERROR_INVALID_PARAMETER;
  luid->Value = it->second;
  return NO_ERROR;
}
template <class Row>
void WINAPI fakeInit(Row* row) {
  *row = Row{};
}
// The countdown comes first, so the first row_not_found reads fail whatever they ask for. After
// that the caller must have set both the LUID and the family, or the read is refused.
DWORD WINAPI fakeGetRow(MIB_IPINTERFACE_ROW* row) {
  ++sys->row_reads;
  if (sys->row_not_found > 0) {
    --sys->row_not_found;
    return ERROR_NOT_FOUND;
  }
  if (row->InterfaceLuid.Value != kAdapterLUID || row->Family != AF_INET) return ERROR_INVALID_PARAMETER;
  *row = sys->row;
  return NO_ERROR;
}
// A refused write is counted but leaves the stored row as it was.
DWORD WINAPI fakeSetRow(MIB_IPINTERFACE_ROW* row) {
  ++sys->row_writes;
  if (sys->set_row_error != ERROR_SUCCESS) return sys->set_row_error;
  sys->row = *row;
  return NO_ERROR;
}
DWORD WINAPI fakeListAddresses(ADDRESS_FAMILY family, MIB_UNICASTIPADDRESS_TABLE** table) {
  if (sys->list_not_found > 0) {
    --sys->list_not_found;
    return ERROR_NOT_FOUND;
  }
  if (family != AF_INET) return ERROR_INVALID_PARAMETER;
  size_t n = sys->addresses.size();
  // Zeroed memory with room for more than n rows, so an empty list still gives a valid table with
  // NumEntries 0. It comes from calloc and must therefore be released by fakeFree.
  auto* t = static_cast<MIB_UNICASTIPADDRESS_TABLE*>(
      calloc(1, sizeof(MIB_UNICASTIPADDRESS_TABLE) + (n + 1) * sizeof(MIB_UNICASTIPADDRESS_ROW)));
  t->NumEntries = static_cast<ULONG>(n);
  for (size_t i = 0; i < n; ++i) t->Table[i] = sys->addresses[i];
  *table = t;
  return NO_ERROR;
}
void WINAPI fakeFree(void* table) { free(table); }
bool sameAddress(const MIB_UNICASTIPADDRESS_ROW& a, const MIB_UNICASTIPADDRESS_ROW& b) {
  return a.InterfaceLuid.Value == b.InterfaceLuid.Value && a.Address.Ipv4.sin_addr.s_addr == b.Address.Ipv4.sin_addr.s_addr;
}
// New rows go to the end, so a test finds the address just added with back().
DWORD WINAPI fakeAddAddress(const MIB_UNICASTIPADDRESS_ROW* row) {
  if (sys->add_address_error != ERROR_SUCCESS) return sys->add_address_error;
  sys->addresses.push_back(*row);
  return NO_ERROR;
}
// A set error is answered before the search, so the address stays in the list even when the error
// says that it is gone.
DWORD WINAPI fakeDeleteAddress(const MIB_UNICASTIPADDRESS_ROW* row) {
  if (sys->delete_address_error != ERROR_SUCCESS) return sys->delete_address_error;
  for (auto it = sys->addresses.begin(); it != sys->addresses.end(); ++it) {
    if (sameAddress(*it, *row)) {
      sys->addresses.erase(it);
      return NO_ERROR;
    }
  }
  return ERROR_NOT_FOUND;
}
DWORD WINAPI fakeAddRoute(const MIB_IPFORWARD_ROW2* row) {
  sys->created_routes.push_back(*row);
  return sys->route_error;
}
DWORD WINAPI fakeDeleteRoute(const MIB_IPFORWARD_ROW2* row) {
  sys->deleted_routes.push_back(*row);
  return sys->unroute_error;
}
void fakeSleep(base::Duration d) { sys->sleeps.push_back(d); }

// The text must be a valid IPv4 address, since the parse result is used without a check.
MIB_UNICASTIPADDRESS_ROW addressRow(uint64_t luid, const char* ip, int bits) {
  MIB_UNICASTIPADDRESS_ROW r{};
  r.InterfaceLuid.Value = luid;
  r.Address.Ipv4.sin_family = AF_INET;
  r.Address.Ipv4.sin_addr.s_addr = htonl(base::IPv4Addr::Parse(ip)->value());
  r.OnLinkPrefixLength = static_cast<UINT8>(bits);
  return r;
}

// A wrong family gives a text that matches no address, so a row whose family was never set shows
// up as a failed comparison.
std::string ipOf(const SOCKADDR_INET& sa) {
  return sa.si_family == AF_INET ? base::IPv4Addr(ntohl(sa.Ipv4.sin_addr.s_addr)).String() : "not IPv4";
}

// Puts the scripted table in place for one test. The member order matters: fake_ is declared
// first, so it outlives scoped_, and the fakes' state exists for as long as their table is active.
class NetcfgWinTest : public ::testing::Test {
 protected:
  NetcfgWinTest() : scoped_(calls()) {
    sys = &fake_;
    fake_.aliases = {{L"cw0", kAdapterLUID}, {L"eth0", kOtherLUID}};
    fake_.row.InterfaceLuid.Value = kAdapterLUID;
    fake_.row.Family = AF_INET;
    // Each setting starts at a value that configuration should change, so a write that is left out
    // shows in the checks.
    fake_.row.NlMtu = 1500;
    fake_.row.RouterDiscoveryBehavior = RouterDiscoveryEnabled;
    fake_.row.DadTransmits = 3;
    fake_.row.ManagedAddressConfigurationSupported = TRUE;
    fake_.row.OtherStatefulConfigurationSupported = TRUE;
    fake_.row.SitePrefixLength = 64;
  }
  ~NetcfgWinTest() override { sys = nullptr; }

  // Static because it runs in the constructor's initializer list. It only collects function
  // pointers and does not need sys to be set yet.
  static NetcfgCalls calls() {
    NetcfgCalls c{};
    c.LoadWintun = fakeLoad;
    c.ConvertInterfaceAliasToLuid = fakeAlias;
    c.InitializeIpInterfaceEntry = fakeInit<MIB_IPINTERFACE_ROW>;
    c.GetIpInterfaceEntry = fakeGetRow;
    c.SetIpInterfaceEntry = fakeSetRow;
    c.GetUnicastIpAddressTable = fakeListAddresses;
    c.FreeMibTable = fakeFree;
    c.InitializeUnicastIpAddressEntry = fakeInit<MIB_UNICASTIPADDRESS_ROW>;
    c.CreateUnicastIpAddressEntry = fakeAddAddress;
    c.DeleteUnicastIpAddressEntry = fakeDeleteAddress;
    c.InitializeIpForwardEntry = fakeInit<MIB_IPFORWARD_ROW2>;
    c.CreateIpForwardEntry2 = fakeAddRoute;
    c.DeleteIpForwardEntry2 = fakeDeleteRoute;
    c.Sleep = fakeSleep;
    return c;
  }

  FakeSystem fake_;
  ScopedNetcfgCalls scoped_;
};

TEST_F(NetcfgWinTest, AdapterCreationAndItsErrors) {
  // The hint ends with the name of the running program, so this test passes only when its
  // executable has exactly this name.
  const std::string hint = ": wintun.dll not found; put it (https://www.wintun.net/, amd64) next to cwent_platform_test.exe";
  struct Case {
    const char* name;
    // At most one of the two codes is set per case; 0 means that the step succeeds. With load set,
    // CreateTUN stops before it tries to create an adapter.
    DWORD load, create;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"library missing", ERROR_MOD_NOT_FOUND, 0, "load wintun.dll: " + ErrorText(ERROR_MOD_NOT_FOUND) + hint},
           {"library without an entry", ERROR_PROC_NOT_FOUND, 0, "load wintun.dll: " + ErrorText(ERROR_PROC_NOT_FOUND)},
           {"driver library missing at creation", 0, ERROR_MOD_NOT_FOUND,
            "wintun create adapter: " + ErrorText(ERROR_MOD_NOT_FOUND) + hint},
           {"creation refused", 0, ERROR_ACCESS_DENIED, "wintun create adapter: " + ErrorText(ERROR_ACCESS_DENIED)},
       }) {
    fake_.load = c.load;
    fake_.create_error = c.create;
    auto tun = CreateTUN("cw0", 1280);
    ASSERT_FALSE(tun.ok()) << c.name;
    EXPECT_EQ(tun.error().message(), c.want) << c.name;
    // The code must survive the added hint: callers can tell the failures apart without reading
    // the text.
    EXPECT_EQ(CodeOf(tun.error()), c.load ? c.load : c.create) << c.name;
  }

  // Success: the name, the tunnel type and the name's GUID reach Wintun,
  // and the adapter's LUID is cached for the configuration hooks.
  fake_.load = fake_.create_error = ERROR_SUCCESS;
  // With no alias left, a lookup by name would fail, so the successful configuration below can
  // only have used the cached LUID.
  fake_.aliases.clear();
  auto tun = CreateTUN("Cw0", 1280);
  ASSERT_TRUE(tun.ok()) << tun.error().message();
  EXPECT_EQ(fake_.created_name, L"Cw0");
  EXPECT_EQ(fake_.created_type, L"Corwent");
  // The adapter is called "Cw0", yet its GUID is that of "cw0": the case of the name reaches
  // Wintun unchanged but does not affect the GUID.
  AdapterGUIDValue want = AdapterGUID("cw0");
  EXPECT_EQ(fake_.created_guid.Data1, want.data1);
  EXPECT_EQ(fake_.created_guid.Data2, want.data2);
  EXPECT_EQ(fake_.created_guid.Data3, want.data3);
  EXPECT_EQ(std::vector<uint8_t>(fake_.created_guid.Data4, fake_.created_guid.Data4 + 8),
            std::vector<uint8_t>(want.data4.begin(), want.data4.end()));
  EXPECT_EQ((*tun)->Name(), "Cw0");
  EXPECT_EQ(*(*tun)->MTU(), 1280);
  // An error converts to true when something failed, so EXPECT_FALSE here means success.
  EXPECT_FALSE(ConfigureIPv4("Cw0", "10.0.0.1", 0));
  EXPECT_EQ(fake_.alias_lookups, 0) << "the cached LUID is used";
  EXPECT_FALSE((*tun)->Close());
  EXPECT_TRUE(fake_.session_ended);
  EXPECT_TRUE(fake_.adapter_closed);
}

// The real library, which no wine prefix has: the load fails with the
// module-not-found code and the message says where to put it.
TEST(NetcfgWinSystemTest, MissingWintunSaysWhereToPutIt) {
  // Puts the real entry points in place for this test only. The test does not use the fixture, so
  // sys is null and no fake may be called.
  ScopedNetcfgCalls system(SystemNetcfgCalls());
  auto tun = CreateTUN("cwent0", 1280);
  ASSERT_FALSE(tun.ok());
  EXPECT_EQ(CodeOf(tun.error()), static_cast<DWORD>(ERROR_MOD_NOT_FOUND)) << tun.error().message();
  EXPECT_NE(tun.error().message().find(": wintun.dll not found; put it (https://www.wintun.net/, amd64) next to "
                                       "cwent_platform_test.exe"),
            std::string::npos)
      << tun.error().message();
}

TEST_F(NetcfgWinTest, InterfaceRow) {
  // The row starts with the fixture's opposite values, so each check below sees a change made by
  // this call.
  ASSERT_FALSE(ConfigureIPv4("cw0", "10.0.0.1", 1280));
  EXPECT_EQ(fake_.row.NlMtu, 1280u);
  EXPECT_EQ(fake_.row.RouterDiscoveryBehavior, RouterDiscoveryDisabled);
  EXPECT_EQ(fake_.row.DadTransmits, 0u);
  EXPECT_FALSE(fake_.row.ManagedAddressConfigurationSupported);
  EXPECT_FALSE(fake_.row.OtherStatefulConfigurationSupported);
  EXPECT_EQ(fake_.row.SitePrefixLength, 0u);
  EXPECT_TRUE(fake_.sleeps.empty());

  // No MTU: the system's stays, the other settings are still written.
  fake_.row.NlMtu = 1500;
  fake_.row.DadTransmits = 3;
  ASSERT_FALSE(ConfigureIPv4("cw0", "10.0.0.1", 0));
  EXPECT_EQ(fake_.row.NlMtu, 1500u);
  EXPECT_EQ(fake_.row.DadTransmits, 0u);
}

TEST_F(NetcfgWinTest, FreshAdapterIsWaitedForUpToFiveSeconds) {
  // Three failed row reads and two failed listings make five pauses in one call, which shows that
  // both steps wait.
  fake_.row_not_found = 3;
  fake_.list_not_found = 2;
  ASSERT_FALSE(ConfigureIPv4("cw0", "10.0.0.1", 1280));
  EXPECT_EQ(fake_.sleeps, std::vector<base::Duration>(5, base::Duration::Milliseconds(200)));

  fake_.sleeps.clear();
  fake_.row_reads = 0;
  // More failures than the retry allows. It gives up after 25 reads, and with 200 ms after each
  // that makes the five seconds of the test's name.
  fake_.row_not_found = 1000;
  auto err = ConfigureIPv4("cw0", "10.0.0.1", 1280);
  EXPECT_EQ(err.message(), "configure cw0 (MTU 1280): read interface: " + ErrorText(ERROR_NOT_FOUND));
  EXPECT_EQ(fake_.row_reads, 25);
  EXPECT_EQ(fake_.sleeps.size(), 25u) << "the last not-found is followed by its pause too";
}

TEST_F(NetcfgWinTest, ConfigurationErrors) {
  struct Case {
    const char* name;
    const char* iface;
    const char* address;
    DWORD set_row, add_address;
    std::string want;
  };
  // The first three cases fail before any write, and the others stop at the row or at the address.
  // The start of each message, "interface", "invalid", "configure" or "assign", tells which step
  // failed.
  for (const Case& c : std::vector<Case>{
           {"unknown adapter", "nope", "10.0.0.1", 0, 0,
            "interface nope: look up interface: " + ErrorText(ERROR_INVALID_PARAMETER)},
           {"mapped IPv6 text", "cw0", "::ffff:10.0.0.1", 0, 0, "invalid IPv4 address \"::ffff:10.0.0.1\""},
           {"not an address", "cw0", "10.0.0", 0, 0, "invalid IPv4 address \"10.0.0\""},
           {"row refused", "cw0", "10.0.0.1", ERROR_ACCESS_DENIED, 0,
            "configure cw0 (MTU 1280): write interface: " + ErrorText(ERROR_ACCESS_DENIED)},
           {"address held elsewhere", "cw0", "10.0.0.1", 0, ERROR_OBJECT_ALREADY_EXISTS,
            "assign 10.0.0.1 to cw0: the address is already used by another interface: add address: " +
                ErrorText(ERROR_OBJECT_ALREADY_EXISTS)},
           {"address refused", "cw0", "10.0.0.1", 0, ERROR_ACCESS_DENIED,
            "assign 10.0.0.1 to cw0: add address: " + ErrorText(ERROR_ACCESS_DENIED)},
       }) {
    fake_.set_row_error = c.set_row;
    fake_.add_address_error = c.add_address;
    fake_.row_writes = 0;
    EXPECT_EQ(ConfigureIPv4(c.iface, c.address, 1280).message(), c.want) << c.name;
    // None of these codes is ERROR_NOT_FOUND, so each must be reported at once without a pause.
    EXPECT_TRUE(fake_.sleeps.empty()) << c.name;
  }
}

TEST_F(NetcfgWinTest, AddressListBecomesTheOneHostAddress) {
  // Three addresses on the adapter, one of them already the wanted one, and one on the other
  // interface. The wanted address is given too, to show that it is replaced without a clash.
  fake_.addresses = {addressRow(kAdapterLUID, "10.0.0.9", 24), addressRow(kOtherLUID, "192.168.1.5", 24),
                     addressRow(kAdapterLUID, "169.254.3.3", 16), addressRow(kAdapterLUID, "10.0.0.1", 32)};
  ASSERT_FALSE(ConfigureIPv4("cw0", "10.0.0.1", 1280));
  std::vector<std::string> left;
  for (const auto& a : fake_.addresses) {
    left.push_back(base::Sprintf("%s %s/%d", a.InterfaceLuid.Value == kAdapterLUID ? "cw0" : "eth0", ipOf(a.Address),
                                 static_cast<int>(a.OnLinkPrefixLength)));
  }
  // The other interface's address comes first because it was never touched, while the adapter's
  // new one was added at the end.
  EXPECT_EQ(left, (std::vector<std::string>{"eth0 192.168.1.5/24", "cw0 10.0.0.1/32"}));
  EXPECT_EQ(fake_.addresses.back().DadState, IpDadStatePreferred);

  // An old address whose removal finds it (or its interface) gone is no
  // failure; another answer is.
  for (DWORD gone : {ERROR_NOT_FOUND, ERROR_FILE_NOT_FOUND}) {
    // The fake answers "gone" without removing anything, so the old addresses stay listed; what
    // counts is that the call goes on and succeeds.
    fake_.delete_address_error = gone;
    EXPECT_FALSE(ConfigureIPv4("cw0", "10.0.0.2", 1280)) << gone;
  }
  fake_.delete_address_error = ERROR_ACCESS_DENIED;
  EXPECT_EQ(ConfigureIPv4("cw0", "10.0.0.3", 1280).message(),
            "assign 10.0.0.3 to cw0: remove address: " + ErrorText(ERROR_ACCESS_DENIED));
}

TEST_F(NetcfgWinTest, Routes) {
  // The host part .3 is given on purpose: the row must carry the network address 10.1.2.0.
  ASSERT_FALSE(AddRoute("cw0", "10.1.2.3/24"));
  ASSERT_EQ(fake_.created_routes.size(), 1u);
  const MIB_IPFORWARD_ROW2& r = fake_.created_routes[0];
  EXPECT_EQ(r.InterfaceLuid.Value, kAdapterLUID);
  EXPECT_EQ(ipOf(r.DestinationPrefix.Prefix), "10.1.2.0");
  EXPECT_EQ(r.DestinationPrefix.PrefixLength, 24);
  EXPECT_EQ(ipOf(r.NextHop), "0.0.0.0");
  EXPECT_EQ(r.Metric, 0u);

  struct Case {
    const char* name;
    bool add;
    const char* iface;
    const char* prefix;
    // Set as the answer for both adding and removing; the add flag decides which of the two is
    // used. An empty want stands for success.
    DWORD code;
    std::string want;
  };
  // In "adapter gone" the route call would be refused with access denied, so the empty message
  // proves that removal ended before reaching it.
  for (const Case& c : std::vector<Case>{
           {"route exists", true, "cw0", "10.9.0.0/16", ERROR_OBJECT_ALREADY_EXISTS, ""},
           {"route refused", true, "cw0", "10.9.0.0/16", ERROR_ACCESS_DENIED,
            "route 10.9.0.0/16 via cw0: add route: " + ErrorText(ERROR_ACCESS_DENIED)},
           {"route via unknown adapter", true, "nope", "10.9.0.0/16", 0,
            "interface nope: look up interface: " + ErrorText(ERROR_INVALID_PARAMETER)},
           {"route absent", false, "cw0", "10.9.0.0/16", ERROR_NOT_FOUND, ""},
           {"interface gone", false, "cw0", "10.9.0.0/16", ERROR_FILE_NOT_FOUND, ""},
           {"adapter gone", false, "nope", "10.9.0.0/16", ERROR_ACCESS_DENIED, ""},
           {"removal refused", false, "cw0", "10.9.0.0/16", ERROR_ACCESS_DENIED,
            "unroute 10.9.0.0/16 via cw0: delete route: " + ErrorText(ERROR_ACCESS_DENIED)},
       }) {
    fake_.route_error = fake_.unroute_error = c.code;
    base::Error err = c.add ? AddRoute(c.iface, c.prefix) : DelRoute(c.iface, c.prefix);
    EXPECT_EQ(err.message(), c.want) << c.name;
  }
  fake_.unroute_error = ERROR_SUCCESS;
  // Removal must mask the prefix as adding did, or it would name a different route from the one
  // created.
  ASSERT_FALSE(DelRoute("cw0", "10.1.2.3/24"));
  EXPECT_EQ(ipOf(fake_.deleted_routes.back().DestinationPrefix.Prefix), "10.1.2.0");
  EXPECT_EQ(ipOf(fake_.deleted_routes.back().NextHop), "0.0.0.0");
  // 300 is out of range for an octet, so the prefix is refused while it is parsed.
  EXPECT_FALSE(AddRoute("cw0", "10.1.2.300/24").ok());
}

// A closed adapter's LUID is forgotten: a route removed afterwards goes to
// whatever interface has the name now, not to the closed adapter's LUID.
TEST_F(NetcfgWinTest, ClosedAdapterIsLookedUpAgain) {
  auto made = CreateTUN("cw0", 1420);
  ASSERT_TRUE(made.ok()) << made.error().message();
  ASSERT_FALSE(DelRoute("cw0", "10.1.0.0/16"));
  EXPECT_EQ(fake_.deleted_routes.back().InterfaceLuid.Value, kAdapterLUID);
  // Zero lookups although the alias exists: creation put the LUID in the cache.
  EXPECT_EQ(fake_.alias_lookups, 0);  // the adapter's own LUID
  (*made)->Close();
  // If Close had left the cache entry in place, the next removal would still go to kAdapterLUID.
  fake_.aliases[L"cw0"] = kOtherLUID;  // the name belongs to another interface now
  ASSERT_FALSE(DelRoute("cw0", "10.1.0.0/16"));
  EXPECT_EQ(fake_.alias_lookups, 1);
  EXPECT_EQ(fake_.deleted_routes.back().InterfaceLuid.Value, kOtherLUID);

  // An interface that the route call says is gone is looked up again too.
  fake_.aliases.erase(L"cw0");
  // Plants an entry for an interface that no longer exists by name. The first removal uses it, is
  // told that the interface is gone and drops it; the second has to ask by name and finds nothing.
  CacheAdapterLUID("cw0", kAdapterLUID);
  fake_.unroute_error = ERROR_FILE_NOT_FOUND;
  EXPECT_FALSE(DelRoute("cw0", "10.1.0.0/16"));
  fake_.unroute_error = ERROR_SUCCESS;
  EXPECT_FALSE(DelRoute("cw0", "10.1.0.0/16"));  // no adapter of that name: nothing to remove
  // One lookup from the part above and one from the last removal. The removal before it was
  // answered from the cache.
  EXPECT_EQ(fake_.alias_lookups, 2);
}

// The ring session as a TUN: batches, the offset, what is dropped, and Close
// waking a blocked read.
TEST_F(NetcfgWinTest, SessionAsTun) {
  auto made = CreateTUN("cw0", 1420);
  ASSERT_TRUE(made.ok()) << made.error().message();
  Tun& tun = **made;
  // A new TUN reports that it is up before any packet is read.
  EXPECT_EQ(tun.Events().Next(), TunEvent::kUp);
  {
    std::lock_guard lk(fake_.mu);
    // The middle packet is too large: with 16 bytes kept free, a 2048-byte buffer holds 2032, and
    // the packet has 3000.
    fake_.inbound = {std::vector<uint8_t>(20, 1), std::vector<uint8_t>(3000, 2), std::vector<uint8_t>(60, 3)};
  }
  std::vector<std::vector<uint8_t>> storage(4, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<int> sizes(4);
  // Four buffers are offered but only two packets fit, so the read returns what is there and does
  // not wait to fill the rest.
  auto n = tun.Read(bufs, sizes, 16);
  ASSERT_TRUE(n.ok()) << n.error().message();
  ASSERT_EQ(*n, 2) << "the packet too large for a buffer is dropped";
  EXPECT_EQ(sizes[0], 20);
  EXPECT_EQ(storage[0][16], 1);
  // The third packet takes the second buffer: a dropped one leaves no gap in the results.
  EXPECT_EQ(sizes[1], 60);
  // Data starts at the offset, so the last of the 60 bytes lies at index 75.
  EXPECT_EQ(storage[1][16 + 59], 3);

  // 16 bytes of leading space and 40 of packet. Only the 40 may reach the driver, which the
  // comparison below checks.
  std::vector<uint8_t> out(16 + 40, 7);
  std::vector<std::span<uint8_t>> wbufs = {out, out};
  EXPECT_EQ(*tun.Write(wbufs, 16), 2);
  ASSERT_EQ(fake_.outbound.size(), 2u);
  EXPECT_EQ(fake_.outbound[0], std::vector<uint8_t>(40, 7));
  // The write still reports two packets, but outbound stays at the two sent before.
  fake_.send_full = true;
  EXPECT_EQ(*tun.Write(wbufs, 16), 2) << "a full ring drops, as a full queue would";
  EXPECT_EQ(fake_.outbound.size(), 2u);

  std::thread closer([&] {
    // Gives the main thread time to block in Read, so that Close has to wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    tun.Close();
  });
  auto blocked = tun.Read(bufs, sizes, 0);
  closer.join();
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().Is(kErrTunClosed));
  EXPECT_TRUE(fake_.session_ended);
  // Once closed, the TUN stays closed: a further read fails, and the event stream ends with an
  // empty value.
  EXPECT_FALSE(tun.Read(bufs, sizes, 0).ok());
  EXPECT_FALSE(tun.Events().Next().has_value());
}

TEST_F(NetcfgWinTest, AdapterGoingAwayEndsReads) {
  auto made = CreateTUN("cw0", 1420);
  ASSERT_TRUE(made.ok());
  // The ring is empty, so the first receive gets this code. The read has to end with an error;
  // waiting on the event would hang the test, as nothing signals it.
  fake_.empty_error = ERROR_HANDLE_EOF;
  std::vector<uint8_t> b(2048);
  std::vector<std::span<uint8_t>> bufs = {b};
  std::vector<int> sizes(1);
  auto n = (*made)->Read(bufs, sizes, 0);
  ASSERT_FALSE(n.ok());
  EXPECT_TRUE(n.error().Is(kErrTunClosed));
}

}  // namespace
}  // namespace cwent::platform
