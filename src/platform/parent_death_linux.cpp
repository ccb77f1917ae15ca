// On Linux the kernel sends the signal: PR_SET_PDEATHSIG.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "platform/parent_death.h"

namespace tl::platform {

bool endWithParent(int parent) noexcept {
  // The signal follows the thread that forked, which is one of the daemon's long-lived threads.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  return ::getppid() == parent;  // otherwise the daemon died before the line above
}

void guardSession(int) {}
void releaseSession(int) {}

}  // namespace tl::platform
