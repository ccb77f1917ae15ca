// Agent programs end with their parent however it ends, killed outright included: the session's
// holder (which outlives the daemon), or the daemon for a session it runs itself.
#pragma once

namespace tl::platform {

// In a newly forked agent, before exec: only async-signal-safe calls. False when the parent
// (`parent`) has already gone, and the child must exit instead of running the program.
bool endWithParent(int parent) noexcept;

// The terminal session `sid` of an agent that has started, and of one that has ended and been
// reaped. Where the kernel cannot end a child with its parent, a guard process of the parent's
// holds these.
void guardSession(int sid);
void releaseSession(int sid);

}  // namespace tl::platform
