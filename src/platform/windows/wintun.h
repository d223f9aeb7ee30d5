#pragma once

// The entry points under the adapter hooks: the Wintun driver library's and
// IP Helper's, in one replaceable table. Both are bound at run time (Wintun
// from wintun.dll beside the program, IP Helper from the system's
// iphlpapi.dll), so a program starts on a system that lacks one of them and
// the hooks say what is missing; tests put fakes in the table to check how
// every system error is reported.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
// The COM headers define "interface"; the seams use it as a plain name.
#undef interface

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/time.h"
#include "platform/tun.h"

namespace cwent::platform::windows_internal {

// A system error code kept beside its message, so callers can tell
// not-found (1168) and already-exists (5010) apart.
struct SystemCode {
  DWORD code = 0;
};
// "<op>: <system text>" carrying the code.
base::Error SystemCodeError(std::string_view op, DWORD code);
// The code along err's chain; 0 when it carries none.
DWORD CodeOf(const base::Error& err);

using WintunAdapterHandle = void*;
using WintunSessionHandle = void*;

// The Wintun library's entry points that the adapters and their sessions use.
struct WintunCalls {
  WintunAdapterHandle(WINAPI* CreateAdapter)(const wchar_t* name, const wchar_t* tunnel_type, const GUID* guid);
  void(WINAPI* CloseAdapter)(WintunAdapterHandle adapter);
  void(WINAPI* GetAdapterLUID)(WintunAdapterHandle adapter, NET_LUID* luid);
  WintunSessionHandle(WINAPI* StartSession)(WintunAdapterHandle adapter, DWORD capacity);
  void(WINAPI* EndSession)(WintunSessionHandle session);
  HANDLE(WINAPI* GetReadWaitEvent)(WintunSessionHandle session);
  BYTE*(WINAPI* ReceivePacket)(WintunSessionHandle session, DWORD* size);
  void(WINAPI* ReleaseReceivePacket)(WintunSessionHandle session, const BYTE* packet);
  BYTE*(WINAPI* AllocateSendPacket)(WintunSessionHandle session, DWORD size);
  void(WINAPI* SendPacket)(WintunSessionHandle session, const BYTE* packet);
};

struct NetcfgCalls {
  // Binds the Wintun entry points into *out; 0 or the system error code
  // (126 when wintun.dll cannot be loaded).
  DWORD (*LoadWintun)(WintunCalls* out);
  // The IP Helper functions; each gives 0 or a system error code.
  DWORD(WINAPI* ConvertInterfaceAliasToLuid)(const wchar_t* alias, NET_LUID* luid);
  void(WINAPI* InitializeIpInterfaceEntry)(MIB_IPINTERFACE_ROW* row);
  DWORD(WINAPI* GetIpInterfaceEntry)(MIB_IPINTERFACE_ROW* row);
  DWORD(WINAPI* SetIpInterfaceEntry)(MIB_IPINTERFACE_ROW* row);
  DWORD(WINAPI* GetUnicastIpAddressTable)(ADDRESS_FAMILY family, MIB_UNICASTIPADDRESS_TABLE** table);
  void(WINAPI* FreeMibTable)(void* table);
  void(WINAPI* InitializeUnicastIpAddressEntry)(MIB_UNICASTIPADDRESS_ROW* row);
  DWORD(WINAPI* CreateUnicastIpAddressEntry)(const MIB_UNICASTIPADDRESS_ROW* row);
  DWORD(WINAPI* DeleteUnicastIpAddressEntry)(const MIB_UNICASTIPADDRESS_ROW* row);
  void(WINAPI* InitializeIpForwardEntry)(MIB_IPFORWARD_ROW2* row);
  DWORD(WINAPI* CreateIpForwardEntry2)(const MIB_IPFORWARD_ROW2* row);
  DWORD(WINAPI* DeleteIpForwardEntry2)(const MIB_IPFORWARD_ROW2* row);
  // The pause between tries while a fresh adapter is not visible yet.
  void (*Sleep)(base::Duration d);
};

// The system's: wintun.dll from the program's folder (or System32), never
// from the working directory or the search path; IP Helper entries looked
// up in iphlpapi.dll on first use, ERROR_PROC_NOT_FOUND for one the system
// lacks.
NetcfgCalls SystemNetcfgCalls();

// The table in use. Tests replace it (ScopedNetcfgCalls) before any hook
// runs; it is not swapped while hooks run.
NetcfgCalls& ActiveNetcfgCalls();

// The adapter LUID cache (name -> LUID), shared by the hooks.
void CacheAdapterLUID(const std::string& name, uint64_t luid);
// Forgets name's entry when it still holds luid (a closed adapter; a newer
// adapter of that name keeps its own).
void ForgetAdapterLUID(const std::string& name, uint64_t luid);
// Empties it (tests).
void ForgetAdapterLUIDs();

// Puts calls in place for one scope and empties the LUID cache on both ends.
class ScopedNetcfgCalls {
 public:
  explicit ScopedNetcfgCalls(const NetcfgCalls& calls) : saved_(ActiveNetcfgCalls()) {
    ActiveNetcfgCalls() = calls;
    ForgetAdapterLUIDs();
  }
  ~ScopedNetcfgCalls() {
    ActiveNetcfgCalls() = saved_;
    ForgetAdapterLUIDs();
  }
  ScopedNetcfgCalls(const ScopedNetcfgCalls&) = delete;
  ScopedNetcfgCalls& operator=(const ScopedNetcfgCalls&) = delete;

 private:
  NetcfgCalls saved_;
};

// A TUN device over a started Wintun session of adapter; owns both (Close
// ends the session and closes the adapter, which removes it).
std::unique_ptr<Tun> NewWintunTun(const WintunCalls& calls, WintunAdapterHandle adapter, WintunSessionHandle session,
                                  std::string name, int mtu);

}  // namespace cwent::platform::windows_internal
