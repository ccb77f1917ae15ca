// The authentication sequence shared by the WebSocket endpoints: lock-out check before the
// upgrade, the "tide-loom-v1" subprotocol, then cookie, "auth-" subprotocol or a first message.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <chrono>
#include <memory>

#include "server/auth.h"
#include "server/coalescing_stream.h"
#include "server/http_types.h"

namespace tl::http {

using WebSocket = boost::beast::websocket::stream<CoalescingStream>;

inline constexpr std::size_t kMaxWsMessage = 4194304;
// Until a socket is authenticated it may only send what an authentication message needs, so an
// unknown client cannot make the daemon buffer megabytes.
inline constexpr std::size_t kMaxPreAuthWsMessage = 4096;

// Whether a first message {"type":"auth","token":T} carries the access token (or, with no token
// configured, whether insecure mode lets anyone in).
bool acceptsFirstMessage(const Guards& guards, std::string_view message);

// Whether a first message names a token at all (a wrong one counts towards the lock-out).
bool presentsToken(std::string_view message);

// Writes ctx.res as a plain HTTP response on a connection that was not upgraded.
boost::asio::awaitable<void> sendPlainResponse(boost::beast::tcp_stream& stream, Context& ctx);

// Step one: refuses an upgrade that presents a wrong token from a locked-out address with 429.
// Returns false when the request was answered.
boost::asio::awaitable<bool> wsCheckLockout(Guards& guards, Context& ctx,
                                            boost::beast::tcp_stream& stream);

// Upgrades and authenticates. Returns the open, authenticated socket, or nullptr when the
// upgrade failed or authentication was refused (the close frame has been sent then). A token
// message must arrive within the guards' first-message timeout.
boost::asio::awaitable<std::unique_ptr<WebSocket>> wsUpgradeAndAuthenticate(
    Guards& guards, Context& ctx, boost::beast::tcp_stream& stream);

}  // namespace tl::http
