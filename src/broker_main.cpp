// tide-loom-broker: the relay broker that pairs daemons with phones and passes their traffic.
// Settings come from the command line, or from the environment under the same names.
#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/broker_app.h"
#include "broker/tls_front.h"
#include "core/fd_limit.h"
#include "core/fs.h"
#include "core/log.h"
#include "core/random.h"
#include "core/version.h"
#include "server/listener.h"

namespace {

namespace asio = boost::asio;

constexpr const char* kUsage =
    "Usage: tide-loom-broker [options]\n"
    "\n"
    "Options (or the environment variable in brackets):\n"
    "  --listen HOST:PORT       where to listen (TIDE_LOOM_BROKER_LISTEN; 127.0.0.1:8780)\n"
    "  --data DIR               the store's folder (TIDE_LOOM_BROKER_DATA;\n"
    "                           ~/.tide-loom-broker)\n"
    "  --tls-cert FILE          serve HTTPS with this certificate chain "
    "(TIDE_LOOM_BROKER_TLS_CERT)\n"
    "  --tls-key FILE           and this private key (TIDE_LOOM_BROKER_TLS_KEY)\n"
    "  --trusted-proxies LIST   reverse proxies whose X-Forwarded-For counts (TRUSTED_PROXIES)\n"
    "  --max-connections N      connections open at once (TIDE_LOOM_MAX_CONNECTIONS)\n"
    "\n"
    "Commands:\n"
    "  new-owner-token          adds a sign-in token for the owner and prints it once\n"
    "  version, help\n";

// What parseOptions() hands to main(). An empty command means the broker should serve, and
// trustedProxies keeps "not set" apart from "set to an empty list".
struct Options {
  std::string listen = "127.0.0.1:8780";
  std::string dataDir;
  std::string tlsCert, tlsKey;
  std::optional<std::string> trustedProxies;
  std::string command;
};

// A variable that is set but empty counts as unset and gives the fallback.
std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

// Later sources overwrite earlier ones: built-in defaults, then the environment, then the
// arguments from left to right. The first argument that cannot be used ends the parse with nullopt
// and a message in `error`.
std::optional<Options> parseOptions(int argc, char** argv, std::string* error) {
  Options o;
  o.listen = envOr("TIDE_LOOM_BROKER_LISTEN", o.listen);
  o.dataDir = envOr("TIDE_LOOM_BROKER_DATA", tl::homeDir().value_or(".") + "/.tide-loom-broker");
  o.tlsCert = envOr("TIDE_LOOM_BROKER_TLS_CERT", "");
  o.tlsKey = envOr("TIDE_LOOM_BROKER_TLS_KEY", "");
  // Read without envOr() so that an empty value is kept as a setting of its own.
  if (const char* p = std::getenv("TRUSTED_PROXIES")) o.trustedProxies = p;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= args.size()) {
        *error = a + " needs a value";
        return false;
      }
      out = args[++i];
      return true;
    };
    std::string proxies;
    if (a == "--listen") {
      if (!value(o.listen)) return std::nullopt;
    } else if (a == "--data") {
      if (!value(o.dataDir)) return std::nullopt;
    } else if (a == "--tls-cert") {
      if (!value(o.tlsCert)) return std::nullopt;
    } else if (a == "--tls-key") {
      if (!value(o.tlsKey)) return std::nullopt;
    } else if (a == "--trusted-proxies") {
      if (!value(proxies)) return std::nullopt;
      o.trustedProxies = proxies;
    } else if (a == "--max-connections") {
      std::string n;
      if (!value(n)) return std::nullopt;
      ::setenv("TIDE_LOOM_MAX_CONNECTIONS", n.c_str(), 1);
    } else if (o.command.empty() && !a.starts_with("-")) {
      // The first bare word is the command; a second one falls through to the unknown option
      // error.
      o.command = a;
    } else {
      *error = "unknown option " + a;
      return std::nullopt;
    }
  }
  // Checked after both sources are merged, so a certificate from the environment and a key from
  // the command line make a valid pair. Exactly one of the two being empty is the error.
  if (o.tlsCert.empty() != o.tlsKey.empty()) {
    *error = "--tls-cert and --tls-key go together";
    return std::nullopt;
  }
  return o;
}

// host:port, the host possibly an IPv6 address in brackets.
std::pair<std::string, std::string> splitHostPort(const std::string& address) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:9000"
  // gives "::1" and "9000". A plain "localhost" gets port 8780.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return {address, "8780"};
  std::string host = address.substr(0, colon);
  // The size is tested first because front() and back() need a character, and ":9000" leaves the
  // host empty.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return {host, address.substr(colon + 1)};
}

// The owner's sign-in token is made at the first start and shown once; only its hash is kept.
bool addOwnerToken(tl::broker::BrokerStore& store, bool announceFirst) {
  std::string token = tl::randomHex(32);
  std::string error;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // The token is printed only after the store has accepted it, so a failed write never shows a
  // token that cannot be used. An empty result is the failure sign.
  if (store.addOwner(token, now, &error).empty()) {
    std::cerr << "tide-loom-broker: could not store the owner token: " << error << "\n";
    return false;
  }
  if (announceFirst) std::cout << "First start: an owner token was made.\n";
  std::cout << "Owner token (shown once, keep it safe): " << token << "\n" << std::flush;
  return true;
}

}  // namespace

// Returns 2 for a command line it cannot use and 1 when the store, the owner token, the
// certificate or the listening address fails. "help" and "version" are answered before the store
// is opened, so they work without a data folder.
int main(int argc, char** argv) {
  std::string error;
  auto options = parseOptions(argc, argv, &error);
  if (!options) {
    std::cerr << "tide-loom-broker: " << error << "\n\n" << kUsage;
    return 2;
  }
  if (options->command == "help") {
    std::cout << kUsage;
    return 0;
  }
  if (options->command == "version") {
    std::cout << "tide-loom-broker " << tl::kServiceVersion << "\n";
    return 0;
  }
  if (!options->command.empty() && options->command != "new-owner-token") {
    std::cerr << "tide-loom-broker: unknown command " << options->command << "\n\n" << kUsage;
    return 2;
  }

  auto opened = tl::broker::BrokerStore::open(options->dataDir);
  // The result holds either the store or an error text, so the text must be ruled out before the
  // store is taken.
  if (auto* err = std::get_if<std::string>(&opened)) {
    std::cerr << "tide-loom-broker: " << *err << "\n";
    return 1;
  }
  auto store = std::move(std::get<0>(opened));
  // This command adds a token even when owners exist already, and ends without serving.
  if (options->command == "new-owner-token") return addOwnerToken(*store, false) ? 0 : 1;
  if (!store->hasOwners() && !addOwnerToken(*store, true)) return 1;

  ::signal(SIGPIPE, SIG_IGN);
  tl::raiseOpenFileLimit();
  // The hint 1 tells the context that a single thread will run it, which is the ioc.run() at the
  // end of main().
  asio::io_context ioc{1};
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code& ec, int) {
    // An error here means that the wait was cancelled, not that a signal came.
    if (ec) return;
    tl::logLine("Shutting down tide-loom-broker...");
    ::_exit(0);
  });

  // The certificate alone decides, as parseOptions() has refused a certificate without a key.
  const bool tls = !options->tlsCert.empty();
  tl::broker::BrokerSettings settings;
  settings.dataDir = options->dataDir;
  settings.trustedProxies = options->trustedProxies;
  if (tls) {
    // The TLS front reaches the plain listener over loopback and names the client itself.
    settings.trustedProxies =
        settings.trustedProxies ? *settings.trustedProxies + ",127.0.0.1" : "127.0.0.1";
  }
  // The store now belongs to the app and must not be used through `store` again. The app is
  // declared before the listener, which is built on its router, so it is destroyed after it.
  tl::broker::BrokerApp app(std::move(store), settings, tl::embeddedCockpit());

  auto [host, port] = splitHostPort(options->listen);
  tl::http::Listener listener(ioc, app.router());
  // The front keeps a reference to the context, so the context is declared first and outlives it.
  std::optional<asio::ssl::context> tlsContext;
  std::optional<tl::broker::TlsFront> front;
  if (tls) {
    tlsContext = tl::broker::loadServerTls(options->tlsCert, options->tlsKey, &error);
    if (!tlsContext) {
      std::cerr << "tide-loom-broker: " << error << "\n";
      return 1;
    }
    // Port 0 lets the system pick a free port, and the loopback address keeps the plain listener
    // off the network.
    if (auto err = listener.listen("127.0.0.1", "0")) {
      std::cerr << "tide-loom-broker: " << *err << "\n";
      return 1;
    }
    // The inner port is known only after listen() has succeeded, so the front is built here and
    // not earlier.
    front.emplace(ioc, *tlsContext, listener.port());
    if (auto err = front->listen(host, port)) {
      std::cerr << "tide-loom-broker: " << *err << "\n";
      return 1;
    }
    front->start();
  } else if (auto err = listener.listen(host, port)) {
    std::cerr << "tide-loom-broker: " << *err << "\n";
    return 1;
  }
  listener.start();
  // The port is asked from whichever listener faces the clients, so the log shows the real number
  // when port 0 was requested.
  const unsigned short bound = tls ? front->port() : listener.port();
  tl::logLine(std::string("tide-loom-broker listening on ") + (tls ? "https://" : "http://") +
              host + ":" + std::to_string(bound));
  // The signal handler set up above runs inside this loop and ends the process from there.
  ioc.run();
  return 0;
}
