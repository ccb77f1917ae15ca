// The default run (probe the configured address, open the Cockpit or become the daemon) and the
// desktop URL opener it shares with the `ui` command.
#pragma once

#include <string>

namespace tl::cli {

// What the opener is given: the file address of a 0600 page the daemon at bind:port (which must
// take `token`) wrote with a one-time sign-in code, "file:///…/sign-in-….html". Neither the
// token nor the code goes on an opener's command line, where every local user could read it.
// Without a page (no daemon answers) it is the bare address, and the Cockpit asks for the token.
std::string cockpitURL(const std::string& bind, const std::string& port, const std::string& token);

// Prints the opening line and starts the desktop URL opener without waiting for it; a failure
// to start it is logged and otherwise ignored.
void openUI(const std::string& url);

// Opens the Cockpit once the address accepts connections (or after 40 tries), beside the daemon.
void startUIOpener(const std::string& bind, const std::string& port, const std::string& token);

// Everything after the banner. Returns when an answering daemon was found; otherwise this
// process becomes the daemon and never returns.
void defaultRun();

}  // namespace tl::cli
