#include "features/session_usage.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "pty/manager.h"
#include "pty/session.h"

namespace tl {

std::map<int, UsageMeter::Figures> UsageMeter::measure(
    const std::vector<platform::ProcessUsage>& reading, std::chrono::nanoseconds elapsed) {
  std::map<int, Figures> figures;
  std::map<int, std::uint64_t> cpuNow;
  std::map<int, std::uint64_t> usedBySession;
  for (const auto& p : reading) {
    cpuNow[p.pid] = p.cpuNanos;
    figures[p.session].memoryMb += static_cast<double>(p.residentBytes) / (1024.0 * 1024.0);
    auto before = cpuByPid_.find(p.pid);
    if (before != cpuByPid_.end()) {
      // A pid reused by a new process can read less than before: it counts from its start.
      usedBySession[p.session] +=
          p.cpuNanos >= before->second ? p.cpuNanos - before->second : p.cpuNanos;
    } else if (sessionsSeen_.contains(p.session)) {
      usedBySession[p.session] += p.cpuNanos;
    }
  }
  const double wall = static_cast<double>(elapsed.count());
  for (auto& [session, f] : figures) {
    if (wall > 0) f.cpuPercent = static_cast<double>(usedBySession[session]) * 100.0 / wall;
  }
  cpuByPid_ = std::move(cpuNow);
  sessionsSeen_.clear();
  for (const auto& [session, f] : figures) sessionsSeen_[session] = true;
  return figures;
}

struct SessionUsage::Loop {
  Services& services;
  // The loop, its timer and its stop run on one strand: the I/O threads are many.
  boost::asio::strand<boost::asio::io_context::executor_type> strand;
  boost::asio::steady_timer timer;
  bool stopped = false;  // on the strand only
  UsageMeter meter;      // on the pool only, one reading at a time

  explicit Loop(Services& s)
      : services(s), strand(boost::asio::make_strand(s.ioc)), timer(strand) {}

  // One reading: which sessions run, the process table, and the figures stored back.
  void sample(std::chrono::nanoseconds elapsed) {
    auto sessions = services.sessions.Sessions();
    std::map<int, std::shared_ptr<pty::PTYSession>> byLeader;
    std::set<int> leaders;
    for (auto& s : sessions) {
      if (int leader = s->ProcessSession(); leader > 0) {
        leaders.insert(leader);
        byLeader[leader] = s;
      } else {
        s->SetUsage(0, 0);  // ended: nothing runs any more
      }
    }
    // With nothing running there is nothing to measure: the process table is not read.
    if (leaders.empty()) return;
    auto figures = meter.measure(platform::usageOfSessions(leaders), elapsed);
    for (auto& [leader, session] : byLeader) {
      auto f = figures.find(leader);
      if (f == figures.end()) {
        session->SetUsage(0, 0);
      } else {
        session->SetUsage(f->second.cpuPercent, f->second.memoryMb);
      }
    }
  }

  static boost::asio::awaitable<void> run(std::shared_ptr<Loop> self) {
    auto last = std::chrono::steady_clock::now();
    while (!self->stopped) {
      const auto now = std::chrono::steady_clock::now();
      auto work = [self, elapsed = now - last] {
        self->sample(elapsed);
        return 0;
      };
      last = now;
      // No sessions at all: no reading, not even a trip to the pool.
      if (!self->services.sessions.Sessions().empty()) co_await self->services.pool.run(work);
      if (self->stopped) break;
      self->timer.expires_after(kUsageInterval);
      boost::system::error_code ec;
      co_await self->timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    }
  }
};

SessionUsage::SessionUsage(Services& services) : loop_(std::make_shared<Loop>(services)) {
  boost::asio::co_spawn(loop_->strand, Loop::run(loop_), boost::asio::detached);
}

SessionUsage::~SessionUsage() {
  // Stopped on the loop's strand, where it reads the flag; the timer wakes it at once.
  boost::asio::post(loop_->strand, [loop = loop_] {
    loop->stopped = true;
    loop->timer.cancel();
  });
}

}  // namespace tl
