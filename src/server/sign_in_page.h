// The page a browser opener is handed instead of an address: a file of mode 0600 that carries
// the one-time code and forwards the browser to the daemon with it. The opener's command line,
// which every local user can read, then names only the file.
#pragma once

#include <optional>
#include <string>

namespace tl::http {

// Where the pages go: the user's runtime directory ($XDG_RUNTIME_DIR/tide-loom) where there is
// one, else "sign-in" in the state directory; mode 0700 either way.
std::string signInPageDir();

// Writes a new page in `dir` that forwards to `target`; its path, or nullopt when it cannot be
// written.
std::optional<std::string> writeSignInPage(const std::string& dir, const std::string& target);

// The page as a file address for an opener ("file:///run/user/1000/tide-loom/sign-in-….html").
std::string fileURL(const std::string& path);

}  // namespace tl::http
