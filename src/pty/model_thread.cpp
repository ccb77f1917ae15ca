// The screen models' thread: a one-thread pool that lives as long as the process.
#include "pty/model_thread.h"

#include <boost/asio/thread_pool.hpp>

namespace tl::pty {

boost::asio::any_io_executor modelThreadExecutor() {
  // Never destroyed: no session can outlive it, and the process's exit does not wait for it.
  static auto* pool = new boost::asio::thread_pool(1);
  return pool->get_executor();
}

}  // namespace tl::pty
