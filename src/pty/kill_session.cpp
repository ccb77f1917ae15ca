// On Linux the session's members are found in /proc; elsewhere the leader's group is all that
// can be named.
#include "pty/kill_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

namespace tl::pty {
namespace {

// The session ID of process `pid` from /proc/PID/stat ("pid (comm) state ppid pgrp session"),
// or -1.
int sessionOf(const char* pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%s/stat", pid);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');  // the command name may hold blanks and parentheses
  if (!p) return -1;
  char state;
  int ppid, pgrp, session;
  if (std::sscanf(p + 1, " %c %d %d %d", &state, &ppid, &pgrp, &session) != 4) return -1;
  return session;
}

#if defined(__linux__)
// A walk of /proc reads every process's stat file. Sessions ended together (a dozen agents
// closed at once) share walks: each walk serves every session queued before it began.
std::mutex walkMu;
std::mutex queuedMu;
std::set<int> queued;

void killInOneWalk(const std::set<int>& sessions) {
  DIR* proc = ::opendir("/proc");
  if (!proc) return;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    if (sessions.contains(sessionOf(e->d_name))) ::kill(std::atoi(e->d_name), SIGKILL);
  }
  ::closedir(proc);
}
#endif

}  // namespace

void killTerminalSession(int sid) {
  if (sid <= 0) return;
  ::kill(-sid, SIGKILL);
#if defined(__linux__)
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
  killInOneWalk(batch);
#endif
}

}  // namespace tl::pty
