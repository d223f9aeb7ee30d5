// wintun.dll for the tests under wine, where no driver can run. Adapters and
// sessions behave as the driver library documents them: one session per
// adapter, a ring each way of the capacity asked for, packets received in
// the order they arrived and released in any order, send slots handed out
// and transmitted in allocation order, ERROR_NO_MORE_ITEMS on an empty ring
// with the read-wait event set when the next packet comes, ERROR_BUFFER_OVERFLOW
// on a full one, ERROR_HANDLE_EOF once the adapter is gone.
//
// What the system would route into the adapter, and what it would take out,
// travels as one UDP datagram per packet to and from the address in
// CWENT_ADAPTER_BRIDGE (<ipv4>:<port>), where a Linux TUN stands for the
// system's side. A session greets it with an empty datagram.
//
// A call that breaks the library's contract (a session used after its end, a
// packet released twice or never received, a send of a slot not allocated,
// an adapter or session left open at exit) ends the process with a message.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <netioapi.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr DWORD kMinRing = 0x20000;
constexpr DWORD kMaxRing = 0x4000000;
constexpr DWORD kMaxPacket = 0xFFFF;
constexpr size_t kMaxName = 128;

[[noreturn]] void contractBroken(const char* what) {
  std::fprintf(stderr, "wintun: %s\n", what);
  std::fflush(stderr);
  std::_Exit(70);
}

class Lock {
 public:
  explicit Lock(SRWLOCK* l) : l_(l) { AcquireSRWLockExclusive(l_); }
  ~Lock() { ReleaseSRWLockExclusive(l_); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  SRWLOCK* l_;
};

// Packets lie one after another, each behind a header and aligned to 4, at
// offsets modulo the capacity; a packet that starts near the end runs on
// into the trailing bytes, so none is ever split.
class Ring {
 public:
  enum State : uint32_t { kFree, kPending, kDone };
  struct Header {
    uint32_t size;
    uint32_t state;
  };

  explicit Ring(DWORD capacity) : cap_(capacity), data_(capacity + sizeof(Header) + kMaxPacket + 4) {}

  bool Empty() const { return tail_ == next_; }
  // Reserves a packet at the tail; nullptr when it does not fit.
  uint8_t* Push(DWORD size) {
    uint32_t need = step(size);
    uint32_t used = (tail_ - head_) & (cap_ - 1);
    if (used + need >= cap_) return nullptr;
    Header* h = at(tail_);
    h->size = size;
    h->state = kPending;
    tail_ = (tail_ + need) & (cap_ - 1);
    return reinterpret_cast<uint8_t*>(h + 1);
  }
  // The oldest packet not handed out yet, handed out now.
  uint8_t* Take(DWORD* size) {
    Header* h = at(next_);
    next_ = (next_ + step(h->size)) & (cap_ - 1);
    *size = h->size;
    return reinterpret_cast<uint8_t*>(h + 1);
  }
  // The oldest packet in the ring; nullptr when it is empty.
  Header* Oldest() { return head_ != tail_ ? at(head_) : nullptr; }
  // The header of a packet this ring handed out; nullptr when p is none.
  Header* HeaderOf(const uint8_t* p) {
    const uint8_t* base = data_.data();
    if (p < base + sizeof(Header) || p >= base + cap_ + sizeof(Header)) return nullptr;
    size_t off = static_cast<size_t>(p - base) - sizeof(Header);
    if (off % 4 != 0) return nullptr;
    return reinterpret_cast<Header*>(data_.data() + off);
  }
  // Frees packets from the head while they are done.
  void Reclaim() {
    while (head_ != next_) {
      Header* h = at(head_);
      if (h->state != kDone) break;
      h->state = kFree;
      head_ = (head_ + step(h->size)) & (cap_ - 1);
    }
  }
  // Send side: every allocated packet counts as handed out, and the oldest
  // leaves once it went out.
  void HandOutAll() { next_ = tail_; }
  void DropOldest() {
    Header* h = at(head_);
    h->state = kFree;
    head_ = (head_ + step(h->size)) & (cap_ - 1);
  }

 private:
  static uint32_t step(DWORD size) { return (static_cast<uint32_t>(sizeof(Header)) + size + 3) & ~3u; }
  Header* at(uint32_t off) { return reinterpret_cast<Header*>(data_.data() + off); }

  const uint32_t cap_;
  std::vector<uint8_t> data_;
  uint32_t head_ = 0;  // oldest packet still held
  uint32_t next_ = 0;  // next packet to hand out
  uint32_t tail_ = 0;  // where the next packet goes
};

struct Device;

struct Session {
  Device* dev = nullptr;
  std::atomic<bool> ended{false};
  SRWLOCK lock = SRWLOCK_INIT;  // both rings and the flags below
  CONDITION_VARIABLE sendable = CONDITION_VARIABLE_INIT;
  Ring rx;  // from the system to the program
  Ring tx;  // from the program to the system
  bool alertable = false;
  bool sender_waiting = false;
  bool stopping = false;
  HANDLE read_event = nullptr;
  SOCKET sock = INVALID_SOCKET;
  HANDLE threads[2] = {nullptr, nullptr};

  explicit Session(DWORD capacity) : rx(capacity), tx(capacity) {}
};

struct Device {
  std::wstring name;
  NET_LUID luid{};
  bool removed = false;  // guarded by the registry lock
  Session* session = nullptr;
};

struct Handle {
  Device* dev;
  bool owner;
  bool closed = false;
};

SRWLOCK registry_lock = SRWLOCK_INIT;
std::vector<Device*>& devices() {
  static auto* d = new std::vector<Device*>();
  return *d;
}
std::atomic<uint32_t> next_index{1};
std::atomic<int> open_sessions{0};
std::atomic<int> open_handles{0};

Handle* handleOf(void* h) {
  auto* a = static_cast<Handle*>(h);
  if (a == nullptr || a->closed) contractBroken("adapter handle not open");
  return a;
}

Session* sessionOf(void* h) {
  auto* s = static_cast<Session*>(h);
  if (s == nullptr || s->ended.load()) contractBroken("session used after it ended");
  return s;
}

Device* findLocked(const wchar_t* name) {
  for (Device* d : devices()) {
    if (!d->removed && _wcsicmp(d->name.c_str(), name) == 0) return d;
  }
  return nullptr;
}

bool validName(const wchar_t* name) { return name != nullptr && name[0] != 0 && wcslen(name) < kMaxName; }

bool bridgeAddress(sockaddr_in* out) {
  const char* text = std::getenv("CWENT_ADAPTER_BRIDGE");
  if (text == nullptr) return false;
  std::string s(text);
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  *out = sockaddr_in{};
  out->sin_family = AF_INET;
  out->sin_port = htons(static_cast<u_short>(std::atoi(s.c_str() + colon + 1)));
  return InetPtonA(AF_INET, s.substr(0, colon).c_str(), &out->sin_addr) == 1 && out->sin_port != 0;
}

// Datagrams from the bridge into the receive ring; a full ring drops them,
// as the driver does.
DWORD WINAPI receiveFromSystem(void* arg) {
  auto* s = static_cast<Session*>(arg);
  std::vector<char> buf(kMaxPacket + 1);
  for (;;) {
    int n = recv(s->sock, buf.data(), static_cast<int>(buf.size()), 0);
    bool wake = false;
    {
      Lock lk(&s->lock);
      if (s->stopping) return 0;
      if (n <= 0 || static_cast<DWORD>(n) > kMaxPacket) continue;  // time-outs, bridge greetings
      uint8_t* slot = s->rx.Push(static_cast<DWORD>(n));
      if (slot == nullptr) continue;
      memcpy(slot, buf.data(), static_cast<size_t>(n));
      wake = s->alertable;
      s->alertable = false;
    }
    if (wake) SetEvent(s->read_event);
  }
}

// Sent packets to the bridge, oldest allocation first.
DWORD WINAPI sendToSystem(void* arg) {
  auto* s = static_cast<Session*>(arg);
  Lock lk(&s->lock);
  for (;;) {
    Ring::Header* h = s->tx.Oldest();
    while (!s->stopping && (h == nullptr || h->state != Ring::kDone)) {
      s->sender_waiting = true;
      SleepConditionVariableSRW(&s->sendable, &s->lock, INFINITE, 0);
      s->sender_waiting = false;
      h = s->tx.Oldest();
    }
    if (s->stopping) return 0;
    const char* data = reinterpret_cast<const char*>(h + 1);
    int size = static_cast<int>(h->size);
    ReleaseSRWLockExclusive(&s->lock);
    send(s->sock, data, size, 0);
    AcquireSRWLockExclusive(&s->lock);
    s->tx.DropOldest();
  }
}

void endSession(Session* s) {
  {
    Lock lk(&s->lock);
    s->stopping = true;
  }
  WakeAllConditionVariable(&s->sendable);
  WaitForMultipleObjects(2, s->threads, TRUE, INFINITE);
  CloseHandle(s->threads[0]);
  CloseHandle(s->threads[1]);
  closesocket(s->sock);
  CloseHandle(s->read_event);
  // The record stays, marked ended, so a later call on it is caught.
  s->ended.store(true);
  open_sessions.fetch_sub(1);
}

// At unload, once the program is done with the library.
struct ExitCheck {
  ~ExitCheck() {
    const char* left = open_sessions.load() != 0 ? "session still running at exit"
                       : open_handles.load() != 0 ? "adapter still open at exit"
                                                  : nullptr;
    if (left == nullptr) return;
    std::fprintf(stderr, "wintun: %s\n", left);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 70);
  }
} exit_check;

}  // namespace

extern "C" {

__declspec(dllexport) void* WINAPI WintunCreateAdapter(const wchar_t* name, const wchar_t* tunnel_type,
                                                       const GUID* requested_guid) {
  (void)requested_guid;
  if (!validName(name) || tunnel_type == nullptr || wcslen(tunnel_type) >= kMaxName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Lock lk(&registry_lock);
  if (findLocked(name) != nullptr) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return nullptr;
  }
  auto* d = new Device();
  d->name = name;
  // A virtual interface type and an index of its own.
  d->luid.Info.IfType = 53;
  d->luid.Info.NetLuidIndex = next_index.fetch_add(1);
  devices().push_back(d);
  open_handles.fetch_add(1);
  return new Handle{d, true};
}

__declspec(dllexport) void* WINAPI WintunOpenAdapter(const wchar_t* name) {
  if (!validName(name)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Lock lk(&registry_lock);
  Device* d = findLocked(name);
  if (d == nullptr) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  open_handles.fetch_add(1);
  return new Handle{d, false};
}

// Closing the handle that created the adapter removes it: its session's
// calls answer ERROR_HANDLE_EOF from then on.
__declspec(dllexport) void WINAPI WintunCloseAdapter(void* adapter) {
  if (adapter == nullptr) return;
  Handle* a = handleOf(adapter);
  Session* wake = nullptr;
  {
    Lock lk(&registry_lock);
    a->closed = true;
    if (a->owner) {
      a->dev->removed = true;
      wake = a->dev->session;
    }
  }
  open_handles.fetch_sub(1);
  if (wake != nullptr && !wake->ended.load()) SetEvent(wake->read_event);
}

__declspec(dllexport) void WINAPI WintunGetAdapterLUID(void* adapter, NET_LUID* luid) {
  *luid = handleOf(adapter)->dev->luid;
}

__declspec(dllexport) void* WINAPI WintunStartSession(void* adapter, DWORD capacity) {
  Handle* a = handleOf(adapter);
  if (capacity < kMinRing || capacity > kMaxRing || (capacity & (capacity - 1)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  sockaddr_in bridge{};
  if (!bridgeAddress(&bridge)) {
    SetLastError(ERROR_DEVICE_NOT_CONNECTED);
    return nullptr;
  }
  Lock lk(&registry_lock);
  Device* d = a->dev;
  if (d->removed) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (d->session != nullptr && !d->session->ended.load()) {
    SetLastError(ERROR_ALREADY_EXISTS);
    return nullptr;
  }
  WSADATA wsa;
  if (WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return nullptr;
  SOCKET sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (sock == INVALID_SOCKET) {
    SetLastError(static_cast<DWORD>(WSAGetLastError()));
    return nullptr;
  }
  int bufsize = 8 << 20;
  DWORD timeout_ms = 200;  // the receiver looks at its stop flag this often
  setsockopt(sock, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bufsize), sizeof(bufsize));
  setsockopt(sock, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&bufsize), sizeof(bufsize));
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms), sizeof(timeout_ms));
  if (connect(sock, reinterpret_cast<const sockaddr*>(&bridge), sizeof(bridge)) == SOCKET_ERROR ||
      send(sock, "", 0, 0) == SOCKET_ERROR) {
    DWORD e = static_cast<DWORD>(WSAGetLastError());
    closesocket(sock);
    SetLastError(e);
    return nullptr;
  }
  auto* s = new Session(capacity);
  s->dev = d;
  s->sock = sock;
  // Auto-reset: one wake per packet that found the reader waiting.
  s->read_event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  s->threads[0] = CreateThread(nullptr, 0, receiveFromSystem, s, 0, nullptr);
  s->threads[1] = CreateThread(nullptr, 0, sendToSystem, s, 0, nullptr);
  d->session = s;
  open_sessions.fetch_add(1);
  return s;
}

__declspec(dllexport) void WINAPI WintunEndSession(void* session) {
  Session* s = sessionOf(session);
  endSession(s);
  Lock lk(&registry_lock);
  if (s->dev->session == s) s->dev->session = nullptr;
}

__declspec(dllexport) HANDLE WINAPI WintunGetReadWaitEvent(void* session) { return sessionOf(session)->read_event; }

__declspec(dllexport) BYTE* WINAPI WintunReceivePacket(void* session, DWORD* size) {
  Session* s = sessionOf(session);
  {
    Lock rl(&registry_lock);
    if (s->dev->removed) {
      SetLastError(ERROR_HANDLE_EOF);
      return nullptr;
    }
  }
  Lock lk(&s->lock);
  if (s->rx.Empty()) {
    s->alertable = true;
    SetLastError(ERROR_NO_MORE_ITEMS);
    return nullptr;
  }
  return s->rx.Take(size);
}

__declspec(dllexport) void WINAPI WintunReleaseReceivePacket(void* session, const BYTE* packet) {
  Session* s = sessionOf(session);
  Lock lk(&s->lock);
  Ring::Header* h = s->rx.HeaderOf(packet);
  if (h == nullptr || h->state != Ring::kPending) contractBroken("release of a packet that was not received");
  h->state = Ring::kDone;
  s->rx.Reclaim();
}

__declspec(dllexport) BYTE* WINAPI WintunAllocateSendPacket(void* session, DWORD size) {
  Session* s = sessionOf(session);
  if (size == 0 || size > kMaxPacket) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  {
    Lock rl(&registry_lock);
    if (s->dev->removed) {
      SetLastError(ERROR_HANDLE_EOF);
      return nullptr;
    }
  }
  Lock lk(&s->lock);
  uint8_t* slot = s->tx.Push(size);
  if (slot == nullptr) {
    SetLastError(ERROR_BUFFER_OVERFLOW);
    return nullptr;
  }
  s->tx.HandOutAll();
  return slot;
}

__declspec(dllexport) void WINAPI WintunSendPacket(void* session, const BYTE* packet) {
  Session* s = sessionOf(session);
  bool wake = false;
  {
    Lock lk(&s->lock);
    Ring::Header* h = s->tx.HeaderOf(packet);
    if (h == nullptr || h->state != Ring::kPending) contractBroken("send of a packet that was not allocated");
    h->state = Ring::kDone;
    wake = s->sender_waiting;
  }
  if (wake) WakeConditionVariable(&s->sendable);
}

}  // extern "C"
