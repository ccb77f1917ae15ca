// Handlers whose whole work blocks (git, a walk of the projects folder) run it on the pool and
// answer with what it produced: a JSON body, or an error status with its plain text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <utility>

#include "server/blocking_pool.h"
#include "server/reply.h"

namespace tl::http {

struct PoolReply {
  Status status = Status::ok;
  std::string body;  // the JSON on success, the error text otherwise

  static PoolReply json(std::string encoded) { return {Status::ok, std::move(encoded)}; }
  static PoolReply error(Status status, std::string text) { return {status, std::move(text)}; }
};

// Runs `work` (returning a PoolReply) on the pool, then replies from the I/O thread.
template <class Work>
boost::asio::awaitable<void> replyFromPool(BlockingPool& pool, Context& ctx, Work work) {
  PoolReply reply = co_await pool.run(work);
  if (reply.status == Status::ok) {
    replyJsonOwned(ctx, std::move(reply.body));
  } else {
    replyError(ctx, reply.status, reply.body);
  }
}

}  // namespace tl::http
