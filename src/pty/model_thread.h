// The thread that parses every session's output into its screen model, beside the I/O thread: a
// model is slower than a terminal, so its work must not hold up the sockets. It is held to a
// share of one core, counted on its own CPU clock.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <chrono>

namespace tl::pty {

// One thread for the whole process, started on first use and never stopped: sessions may post
// to it until the very end, whatever owns them.
boost::asio::any_io_executor modelThreadExecutor();

// The model thread's CPU allowance: a bucket that fills at `rate` of the wall-clock time, up to
// `capacity`, and that every round empties by the CPU time it used. Over any window W the
// thread then uses at most capacity + rate * W, plus one round. With 15 % and 3 ms, and rounds
// cut to about 2 ms, that is a fifth of a core over any 100 ms.
class ModelBudget {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ModelBudget(double rate = 0.15,
                       std::chrono::nanoseconds capacity = std::chrono::milliseconds(3))
      : rate_(rate), capacity_(static_cast<double>(capacity.count())), level_(capacity_) {}

  // How long the next round must wait; zero when it may run now.
  Clock::duration restNeeded(Clock::time_point now);
  void charge(std::chrono::nanoseconds cpu, Clock::time_point now);

  // The calling thread's CPU time.
  static std::chrono::nanoseconds threadCpu();

 private:
  void refill(Clock::time_point now);

  const double rate_;
  const double capacity_;  // nanoseconds
  double level_;
  Clock::time_point at_{};
};

// The model thread's budget; used on that thread only.
ModelBudget& modelBudget();

}  // namespace tl::pty
