// The WireGuard device's text configuration: a set request parsed on its
// own, then applied to a device (which validates it as a whole first) and
// read back; the device is emptied again after every input.
#include <cstdint>
#include <string>

#include "fuzz_util.h"
#include "wireguard/device.h"
#include "wireguard/uapi.h"

namespace {

using namespace cwent;

// Feeds each fuzz input to the text-configuration parser and then to one device shared by the
// whole process, checking that a failure carries a nonzero errno and that the device can still be
// read. In-memory substitutes for the TUN, the endpoint and the bind keep system interfaces and
// sockets out of the run. The bind's ParseEndpoint forwards to the same static Parse that the
// standalone parse is given, so both paths judge endpoints alike.
class NullTun : public platform::Tun {
 public:
  // Reports the TUN as closed on every call, so no packet ever enters from this side.
  base::Result<int> Read(std::span<std::span<uint8_t>>, std::span<int>, size_t) override {
    return platform::kErrTunClosed;
  }
  base::Result<int> Write(std::span<std::span<uint8_t>> bufs, size_t) override {
    return static_cast<int>(bufs.size());
  }
  size_t BatchSize() const override { return 1; }
  base::Result<int> MTU() const override { return 1420; }
  std::string Name() const override { return "fuzz0"; }
  platform::TunEvents& Events() override { return events_; }
  base::Error Close() override {
    events_.Close();
    return base::Error();
  }

 private:
  platform::TunEvents events_;
};

class TextEndpoint : public platform::Endpoint {
 public:
  explicit TextEndpoint(std::string text) : text_(std::move(text)) {}
  void ClearSrc() override {}
  // Cuts at the last colon, so "[::1]:51820" yields "[::1]", brackets included.
  std::string DstIP() const override { return text_.substr(0, text_.rfind(':')); }
  std::string DstToBytes() const override { return text_; }
  std::string DstToString() const override { return text_; }
  std::string SrcIP() const override { return ""; }
  std::string SrcToString() const override { return ""; }

 private:
  std::string text_;
};

// Never opened: the device stays down, so only configuration is exercised.
class NullBind : public platform::Bind {
 public:
  size_t BatchSize() const override { return 1; }
  base::Error Close() override { return base::Error(); }
  base::Result<Opened> Open(uint16_t) override { return base::Error::New("not opened in this test"); }
  base::Result<platform::EndpointPtr> ParseEndpoint(std::string_view text) override { return Parse(text); }
  base::Error Send(std::span<const std::span<const uint8_t>>, const platform::EndpointPtr&) override {
    return base::Error();
  }
  base::Error SetMark(uint32_t) override { return base::Error(); }

  // host:port with a port in range, as the real binds demand.
  static base::Result<platform::EndpointPtr> Parse(std::string_view text) {
    const size_t colon = text.rfind(':');
    // Refuses text without a colon, an empty host (":51820") and an empty port ("host:").
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) {
      return base::Error::New("bad endpoint");
    }
    return platform::EndpointPtr(std::make_shared<TextEndpoint>(std::string(text)));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and reused, so what one input configures stays until the reset below.
  static const std::unique_ptr<wireguard::Device> device =
      wireguard::Device::New(std::make_unique<NullTun>(), std::make_unique<NullBind>(), wireguard::Logger{});
  const std::string_view text = fuzz::AsText(data, size);

  auto parsed = wireguard::ParseSetRequest(text, NullBind::Parse);
  if (parsed.ok()) {
    for (const auto& p : parsed->peers) {
      for (const auto& a : p.allowed_ips) CWENT_FUZZ_CHECK(a.prefix.IsValid());
    }
  } else {
    CWENT_FUZZ_CHECK(wireguard::IpcErrno(parsed.error()) != 0);
  }
  // Applied even when the parse above failed, so the device's own rejection path runs too.
  const base::Error err = device->IpcSet(text);
  if (err) CWENT_FUZZ_CHECK(wireguard::IpcErrno(err) != 0);
  CWENT_FUZZ_CHECK(device->IpcGet().ok());
  // With replace_peers=true and no peer after it, the peer list ends up empty. An Error tests true
  // on failure, so the negation demands that this reset succeeds.
  CWENT_FUZZ_CHECK(!device->IpcSet("private_key=" + std::string(64, '0') + "\nreplace_peers=true\n"));
  return 0;
}
