// Collecting ended agent programs one pid at a time, so no zombie is left behind and no other
// child's exit status (git's, for one) is taken by a waitpid(-1).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <functional>

namespace tl::pty {

// Calls `tryReap` on `ex` whenever process `pid` may have ended, until it returns true: once
// when the system's exit notifier fires, or on a polling timer with back-off where there is none.
// With `guard`, the program's terminal session is guarded to end with this process while it is
// watched, where the kernel cannot do that itself.
void watchExit(const boost::asio::any_io_executor& ex, int pid, std::function<bool()> tryReap,
               bool guard = true);

}  // namespace tl::pty
