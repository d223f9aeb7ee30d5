// The WireGuard device's Windows transport is not built yet: it comes with
// the userspace engine's Windows half. Until then the transport says so on
// every use instead of pretending to carry packets.

#include "platform/wgdev.h"

namespace cwent::platform {
namespace {

const base::Error kErrNotBuilt = base::Error::New("udp transport: not built for Windows yet");

class notBuiltBind : public Bind {
 public:
  size_t BatchSize() const override { return 1; }
  base::Error Close() override { return base::Error(); }
  base::Result<Opened> Open(uint16_t) override { return kErrNotBuilt; }
  base::Result<EndpointPtr> ParseEndpoint(std::string_view) override { return kErrNotBuilt; }
  base::Error Send(std::span<const std::span<const uint8_t>>, const EndpointPtr&) override { return kErrNotBuilt; }
  base::Error SetMark(uint32_t) override { return base::Error(); }
};

}  // namespace

std::unique_ptr<Bind> NewStdBind() { return std::make_unique<notBuiltBind>(); }

}  // namespace cwent::platform
