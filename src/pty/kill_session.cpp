// Sessions ended together (a dozen agents closed at once) share walks of the process table:
// each walk serves every session queued before it began.
#include "pty/kill_session.h"

#include <signal.h>

#include <mutex>
#include <set>

#include "platform/process_table.h"

namespace tl::pty {
namespace {

std::mutex walkMu;
std::mutex queuedMu;
std::set<int> queued;

}  // namespace

void killTerminalSession(int sid) {
  if (sid <= 0) return;
  ::kill(-sid, SIGKILL);
  {
    std::lock_guard lock(queuedMu);
    queued.insert(sid);
  }
  std::lock_guard walk(walkMu);
  std::set<int> batch;
  {
    std::lock_guard lock(queuedMu);
    // Taken by a walk that began after it was queued, and has finished: nothing left to do.
    if (!queued.contains(sid)) return;
    batch.swap(queued);
  }
  for (int pid : platform::processesInSessions(batch)) ::kill(pid, SIGKILL);
}

}  // namespace tl::pty
