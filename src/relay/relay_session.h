// The session the relay drives when the broker has not chosen one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "pty/session.h"
#include "server/services.h"

namespace tl::relay {

// The session raw input goes to when none is attached: the first running or waiting one, or a
// new "Relay Terminal" shell in the home folder. Null with `error` set when none can be started.
boost::asio::awaitable<std::shared_ptr<pty::PTYSession>> getOrCreateRelaySession(
    Services& services, std::string& error);

}  // namespace tl::relay
