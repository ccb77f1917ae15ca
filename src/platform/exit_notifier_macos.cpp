// Exit notification on macOS: a kqueue of its own watching the process with EVFILT_PROC. A
// kqueue descriptor is readable while an event is pending, so it waits like any other.
#include <sys/event.h>
#include <unistd.h>

#include "platform/exit_notifier.h"

namespace tl::platform {

int openExitNotifier(int pid) {
  const int kq = ::kqueue();
  if (kq < 0) return -1;
  struct kevent change;
  EV_SET(&change, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  // A process that has already ended answers ESRCH; the caller then polls, which reaps it at once.
  if (::kevent(kq, &change, 1, nullptr, 0, nullptr) != 0) {
    ::close(kq);
    return -1;
  }
  return kq;
}

}  // namespace tl::platform
