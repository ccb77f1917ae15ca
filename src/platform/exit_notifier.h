// A descriptor that becomes readable when a child process ends, for an event loop to wait on.
#pragma once

namespace tl::platform {

// A new descriptor, owned by the caller, that turns readable once process `pid` has ended (a
// zombie not yet reaped counts as ended); -1 where the system offers none, and the caller polls.
int openExitNotifier(int pid);

}  // namespace tl::platform
