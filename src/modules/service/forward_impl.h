// What the port mapper, the SOCKS port and the gateway starter share: their
// states (lifecycle.h), the tunnel's current pool, taken anew for every connection, and
// the accept loop of a listener.
#pragma once

#include <functional>
#include <memory>

#include "modules/service/lifecycle.h"
#include "platform/listener.h"
#include "platform/loop.h"
#include "platform/stream.h"
#include "tunnel/pool.h"

namespace qrytide::service {

class Tunnel;

// The tunnel's pool at the time of the call: after a tunnel Reset the new
// one, so a listener keeps working across it. None once the tunnel is gone.
using PoolGetter = std::function<tunnel::ConnPoolPtr()>;
PoolGetter currentPool(std::weak_ptr<Tunnel> tun);

// Accepts until accepting fails (also when the listener is closed): that
// error is logged at error level, the listener closed and the task ends.
// Each connection is served on a task of its own, so a slow handshake never
// holds up the next one.
using ServeConn = std::function<platform::Task<void>(platform::StreamPtr)>;
platform::Task<void> acceptEach(platform::ListenerPtr listener, ServeConn serve);

}  // namespace qrytide::service
