// Exit watching for agent programs: an async wait on a pidfd, or a timer that polls.
#include "pty/reaper.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>

namespace tl::pty {
namespace asio = boost::asio;
namespace {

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

void watchExit(const asio::any_io_executor& ex, int pid, std::function<bool()> tryReap) {
#if defined(SYS_pidfd_open)
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u));
  if (fd >= 0) {
    auto pidfd = std::make_shared<asio::posix::stream_descriptor>(ex, fd);
    pidfd->async_wait(asio::posix::descriptor_base::wait_read,
                      [pidfd, ex, tryReap = std::move(tryReap)](boost::system::error_code ec) {
                        boost::system::error_code ignored;
                        pidfd->close(ignored);
                        if (ec == asio::error::operation_aborted) return;
                        if (!tryReap()) poll(ex, tryReap);
                      });
    return;
  }
#endif
  poll(ex, std::move(tryReap));
}

}  // namespace tl::pty
