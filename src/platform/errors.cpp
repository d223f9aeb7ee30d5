// The error values of the TUN, transport and stream seams. A closed stream and
// a closed transport are the same condition, so they share one value.

#include "platform/bind.h"
#include "platform/stream.h"
#include "platform/tun.h"

namespace cwent::platform {

const base::Error kErrNetClosed = base::Error::New("use of closed network connection");
const base::Error kErrTunClosed = base::Error::New("tun device closed");
const base::Error kErrEOF = base::Error::New("EOF");
const base::Error kErrClosed = kErrNetClosed;
const base::Error kErrTimeout = base::Error::New("i/o timeout");

}  // namespace cwent::platform
