// The runners' signal watcher: an interrupt (SIGINT) or a terminate request
// (SIGTERM) runs the runner's shutdown once. The handler only writes a byte
// to a pipe; a thread of its own reads the first byte and acts on it, and
// later signals change nothing. Only the runners install it, so that an
// interrupt at a prompt keeps its default effect.
#pragma once

#include <functional>

namespace qrytide::commands {

// Installs the handlers and starts the watcher thread with the action; a
// later call does nothing. The action runs on the watcher thread.
void watchSignals(std::function<void()> action);

}  // namespace qrytide::commands
