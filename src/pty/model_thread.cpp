// The screen models' thread: a one-thread pool that lives as long as the process, and the CPU
// allowance its rounds share.
#include "pty/model_thread.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tl::pty {

boost::asio::any_io_executor modelThreadExecutor() {
  // Never destroyed: no session can outlive it, and the process's exit does not wait for it.
  static auto* pool = [] {
    auto* p = new boost::asio::thread_pool(1);
    // Named, so that its CPU can be told apart from the I/O threads' (top -H, the benchmarks).
    boost::asio::post(*p, [] { ::pthread_setname_np(::pthread_self(), "tl-model"); });
    return p;
  }();
  return pool->get_executor();
}

ModelBudget& modelBudget() {
  static auto* budget = new ModelBudget();
  return *budget;
}

void ModelBudget::refill(Clock::time_point now) {
  if (at_ != Clock::time_point{} && now > at_) {
    level_ = std::min(capacity_, level_ + rate_ * static_cast<double>((now - at_).count()));
  }
  at_ = std::max(at_, now);
}

ModelBudget::Clock::duration ModelBudget::restNeeded(Clock::time_point now) {
  refill(now);
  if (level_ >= 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(-level_ / rate_) + 1));
}

void ModelBudget::charge(std::chrono::nanoseconds cpu, Clock::time_point now) {
  refill(now);
  level_ -= static_cast<double>(cpu.count());
}

std::chrono::nanoseconds ModelBudget::threadCpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

}  // namespace tl::pty
