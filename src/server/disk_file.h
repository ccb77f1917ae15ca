// Files served from disk (downloads, the install script): opened and read on the blocking
// pool, and sent in pieces, so a large download holds one piece in memory, not the file.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "server/blocking_pool.h"
#include "server/http_types.h"

namespace tl::http {

// The size of the pieces a file is read and sent in.
inline constexpr std::size_t kFilePieceBytes = 256 * 1024;

// Answers ctx with the regular file at `path` (byte ranges and If-Modified-Since included), or
// 404 page not found.
boost::asio::awaitable<void> serveDiskFile(Context& ctx, std::string path, BlockingPool& pool);

}  // namespace tl::http
