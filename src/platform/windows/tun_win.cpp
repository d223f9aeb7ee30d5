// A Wintun adapter as the device's TUN: packets move through the session's
// two rings in shared memory, so a read or write is a copy, not a system
// call; an empty receive ring is waited for on the session's read event.

#include <atomic>
#include <cstring>
#include <thread>

#include "base/format.h"
#include "platform/windows/win_util.h"
#include "platform/windows/wintun.h"

namespace cwent::platform::windows_internal {
namespace {

// Packets taken from the ring per read call when they are already there.
constexpr size_t kWintunBatch = 32;

class WintunTun : public Tun {
 public:
  WintunTun(const WintunCalls& calls, WintunAdapterHandle adapter, WintunSessionHandle session, std::string name,
            int mtu)
      : calls_(calls),
        adapter_(adapter),
        session_(session),
        name_(std::move(name)),
        mtu_(mtu),
        read_event_(calls.GetReadWaitEvent(session)),
        closed_event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    events_.Push(TunEvent::kUp);
  }
  ~WintunTun() override { Close(); }

  base::Result<int> Read(std::span<std::span<uint8_t>> bufs, std::span<int> sizes, size_t offset) override {
    Use use(this);
    if (!use) return kErrTunClosed;
    size_t want = std::min({bufs.size(), sizes.size(), kWintunBatch});
    if (want == 0) return base::Error::New("tun read: no buffers");
    int n = 0;
    for (;;) {
      DWORD size = 0;
      BYTE* packet = calls_.ReceivePacket(session_, &size);
      if (packet != nullptr) {
        std::span<uint8_t> buf = bufs[static_cast<size_t>(n)];
        // A packet larger than the buffer cannot be delivered whole: dropped.
        if (offset <= buf.size() && size <= buf.size() - offset) {
          memcpy(buf.data() + offset, packet, size);
          sizes[static_cast<size_t>(n)] = static_cast<int>(size);
          ++n;
        }
        calls_.ReleaseReceivePacket(session_, packet);
        if (static_cast<size_t>(n) == want) return n;
        continue;
      }
      DWORD e = GetLastError();
      if (e == ERROR_NO_MORE_ITEMS) {
        if (n > 0) return n;
        HANDLE waits[2] = {read_event_, closed_event_.get()};
        DWORD w = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (w != WAIT_OBJECT_0) return kErrTunClosed;
        continue;
      }
      if (n > 0) return n;
      if (e == ERROR_HANDLE_EOF) return kErrTunClosed;  // the adapter is going away
      return SystemCodeError("wintun receive", e);
    }
  }

  base::Result<int> Write(std::span<std::span<uint8_t>> bufs, size_t offset) override {
    Use use(this);
    if (!use) return kErrTunClosed;
    int n = 0;
    for (auto& buf : bufs) {
      if (offset > buf.size()) return base::Errorf("tun write: offset %d past a packet of %d bytes",
                                                   static_cast<int64_t>(offset), static_cast<int64_t>(buf.size()));
      DWORD size = static_cast<DWORD>(buf.size() - offset);
      BYTE* slot = calls_.AllocateSendPacket(session_, size);
      if (slot == nullptr) {
        DWORD e = GetLastError();
        // A full ring drops the packet, as a full interface queue would.
        if (e == ERROR_BUFFER_OVERFLOW) {
          ++n;
          continue;
        }
        if (e == ERROR_HANDLE_EOF) return kErrTunClosed;
        return SystemCodeError("wintun send", e);
      }
      memcpy(slot, buf.data() + offset, size);
      calls_.SendPacket(session_, slot);
      ++n;
    }
    return n;
  }

  size_t BatchSize() const override { return kWintunBatch; }
  base::Result<int> MTU() const override { return mtu_; }
  std::string Name() const override { return name_; }
  TunEvents& Events() override { return events_; }

  base::Error Close() override {
    if (closed_.exchange(true)) return {};
    SetEvent(closed_event_.get());
    // The session may end only once no call is inside it.
    while (users_.load() > 0) std::this_thread::yield();
    calls_.EndSession(session_);
    // Routes through this name are looked up afresh from now on.
    NET_LUID luid{};
    calls_.GetAdapterLUID(adapter_, &luid);
    ForgetAdapterLUID(name_, luid.Value);
    calls_.CloseAdapter(adapter_);
    events_.Close();
    return {};
  }

 private:
  // One call inside the session; refused once Close has begun.
  class Use {
   public:
    explicit Use(WintunTun* t) : t_(t) {
      t_->users_.fetch_add(1);
      ok_ = !t_->closed_.load();
    }
    ~Use() { t_->users_.fetch_sub(1); }
    explicit operator bool() const { return ok_; }

   private:
    WintunTun* t_;
    bool ok_ = false;
  };

  const WintunCalls calls_;
  const WintunAdapterHandle adapter_;
  const WintunSessionHandle session_;
  const std::string name_;
  const int mtu_;
  const HANDLE read_event_;  // owned by the session
  Handle closed_event_;
  std::atomic<bool> closed_{false};
  std::atomic<int> users_{0};
  TunEvents events_;
};

}  // namespace

std::unique_ptr<Tun> NewWintunTun(const WintunCalls& calls, WintunAdapterHandle adapter, WintunSessionHandle session,
                                  std::string name, int mtu) {
  return std::make_unique<WintunTun>(calls, adapter, session, std::move(name), mtu);
}

}  // namespace cwent::platform::windows_internal
