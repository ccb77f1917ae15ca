// Exit watching for agent programs: an async wait on the system's exit notifier, or a timer
// that polls.
#include "pty/reaper.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

#include "platform/exit_notifier.h"
#include "platform/parent_death.h"

namespace tl::pty {
namespace asio = boost::asio;
namespace {

// Tries before the first wait, so a process that has already ended is collected without delay.
// After each failure the pause doubles, 10, 20, 40 up to 640 ms, and then stays at 1000 ms. The
// callable is taken by value because the coroutine outlives its caller.
asio::awaitable<void> pollUntilReaped(std::function<bool()> tryReap) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::chrono::milliseconds delay(10);
  while (!tryReap()) {
    timer.expires_after(delay);
    co_await timer.async_wait(asio::use_awaitable);
    delay = std::min<std::chrono::milliseconds>(delay * 2, std::chrono::seconds(1));
  }
}

void poll(const asio::any_io_executor& ex, std::function<bool()> tryReap) {
  asio::co_spawn(ex, pollUntilReaped(std::move(tryReap)), asio::detached);
}

}  // namespace

void watchExit(const asio::any_io_executor& ex, int pid, std::function<bool()> tryReap,
               bool guard) {
  if (guard) {
    platform::guardSession(pid);
    // The wrapper owns the original callable and releases the guard only after a successful reap,
    // so both the notifier path and the polling path end the guard the same way.
    tryReap = [pid, tryReap = std::move(tryReap)] {
      if (!tryReap()) return false;
      platform::releaseSession(pid);
      return true;
    };
  }
  const int fd = platform::openExitNotifier(pid);
  if (fd < 0) return poll(ex, std::move(tryReap));
  auto notifier = std::make_shared<asio::posix::stream_descriptor>(ex, fd);
  // The handler's shared pointer keeps the descriptor open until the wait completes.
  notifier->async_wait(asio::posix::descriptor_base::wait_read,
                       [notifier, ex, tryReap = std::move(tryReap)](boost::system::error_code ec) {
                         boost::system::error_code ignored;
                         notifier->close(ignored);
                         if (ec == asio::error::operation_aborted) return;
                         // Any error but a cancelled wait still gets here, and a failed try falls
                         // back to polling, since the notifier is already closed.
                         if (!tryReap()) poll(ex, tryReap);
                       });
}

}  // namespace tl::pty
