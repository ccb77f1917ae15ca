// On macOS no signal can be asked for: a guard process started with the first agent learns of
// each session and ends the ones still held once their parent (holder or daemon) is gone.
#include <unistd.h>

#include "platform/agent_guard.h"
#include "platform/parent_death.h"
#include "platform/process_table.h"

namespace tl::platform {
namespace {

AgentGuardLink& guard() {
  static AgentGuardLink link(executableOf(::getpid()).value_or("tide-loom"));
  return link;
}

}  // namespace

bool endWithParent(int parent) noexcept {
  return ::getppid() == parent;
}

void guardSession(int sid) {
  guard().add(sid);
}

void releaseSession(int sid) {
  guard().remove(sid);
}

}  // namespace tl::platform
