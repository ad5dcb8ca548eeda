// A source of inbound connections: a socket listener, or a hand-over point
// that code feeds streams into.
#pragma once

#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/loop.h"
#include "platform/stream.h"

namespace qrytide::platform {

class Listener {
 public:
  virtual ~Listener() = default;
  // The next connection; after close, ClosedError().
  virtual Task<Result<StreamPtr>> accept() = 0;
  // Ends pending and later accepts; closing twice is fine.
  virtual Status close() = 0;
  virtual std::string address() const { return {}; }
};
using ListenerPtr = std::shared_ptr<Listener>;

// A listener whose connections are handed in by code: acceptClient waits
// until an accept takes the stream (there is no queue), and fails with
// ClosedError() once the listener is closed.
class HandoverListener : public Listener {
 public:
  static std::shared_ptr<HandoverListener> make(Executor ex);
  virtual Task<Status> acceptClient(StreamPtr stream) = 0;
};

}  // namespace qrytide::platform
