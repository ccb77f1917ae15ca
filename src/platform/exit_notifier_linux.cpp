// Exit notification on Linux: a pidfd (kernel 5.3 and later).
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/exit_notifier.h"

namespace tl::platform {

int openExitNotifier(int pid) {
#if defined(SYS_pidfd_open)
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
#else
  (void)pid;
  return -1;
#endif
}

}  // namespace tl::platform
