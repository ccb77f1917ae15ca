// The daemon's threads for blocking work (fork/exec, git, store writes, outbound HTTP): an
// awaitable offload that runs a function there and resumes the caller on its own executor, so
// no I/O thread ever waits on a disk, a child process or a remote peer.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace tl {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads = 4) : pool_(threads) {}
  ~BlockingPool() { pool_.join(); }
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `f` on the pool and returns its result (or rethrows its exception) to the awaiting
  // coroutine, which resumes on its own executor. `f` must return a value. Pass a named
  // function object: GCC 12 destroys by-value temporaries of a co_await expression twice.
  template <class Fn>
  auto run(Fn&& fn) -> boost::asio::awaitable<std::invoke_result_t<std::decay_t<Fn>&>> {
    using F = std::decay_t<Fn>;
    using R = std::invoke_result_t<F&>;
    F f(std::forward<Fn>(fn));
    static_assert(!std::is_void_v<R>, "return a value from work run on the pool");
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(std::exception_ptr, R)>(
        [this](auto handler, F f) {
          boost::asio::post(pool_, [handler = std::move(handler), f = std::move(f)]() mutable {
            std::exception_ptr error;
            std::optional<R> result;
            try {
              result.emplace(f());
            } catch (...) {
              error = std::current_exception();
            }
            auto ex = boost::asio::get_associated_executor(handler);
            boost::asio::dispatch(
                ex, [handler = std::move(handler), error, result = std::move(result)]() mutable {
                  std::move(handler)(error, result ? std::move(*result) : R());
                });
          });
        },
        boost::asio::use_awaitable, std::move(f));
  }

  // Runs `f` on the pool without waiting for it (small chores such as removing a file).
  template <class Fn>
  void post(Fn&& fn) {
    boost::asio::post(pool_, std::forward<Fn>(fn));
  }

  // Waits for the queued work; the pool takes no more afterwards.
  void stop() {
    pool_.stop();
    pool_.join();
  }

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace tl
