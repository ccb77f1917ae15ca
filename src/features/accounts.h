// The account pool: agent accounts kept in accounts.json, listed with masked keys, added,
// deleted, and rotated automatically when a session reports a rate limit.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/json_store.h"
#include "models/account_credential.h"
#include "pty/manager.h"
#include "server/route_table.h"
#include "server/services.h"

namespace tl {

class EventHub;

// accounts.json in the state directory; the directory is made (0700) on every call.
std::string getAccountsFilePath();

// The pool's state. Shared with saves still running on the blocking-work pool, so a save that
// outlives the feature writes a valid snapshot rather than freed memory.
struct AccountPoolState {
  explicit AccountPoolState(std::string path) : store(std::move(path)) {}

  mutable std::shared_mutex accountsMu;  // before the event lock, never after it
  std::vector<AccountCredential> accounts;
  bool autoSwitchEnabled = true;
  JsonStoreFile store;

  // Writes the pool: a snapshot under the read lock, the write with no lock held, one save at a
  // time. Call it without holding accountsMu, on the blocking-work pool. Returns the error.
  std::optional<std::string> saveAccounts();
};

class Accounts {
 public:
  // Loads the pool (seeding and saving it when the file holds none) and starts listening for
  // sessions that report a rate limit. Runs while the daemon is built, before it listens.
  explicit Accounts(Services& services);
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  void registerRoutes(http::RouteTable& routes);

  void handleListAccounts(http::Context& ctx);
  boost::asio::awaitable<void> handleAddAccount(http::Context& ctx);
  boost::asio::awaitable<void> handleDeleteAccount(http::Context& ctx);
  boost::asio::awaitable<void> handleToggleAutoSwitch(http::Context& ctx);

  // Exhausts the active account and activates the next one for the session that hit a rate
  // limit; logs and announces a switch, then saves in the background.
  void triggerAutoSwitch(const std::string& sessionId);

 private:
  void loadAccounts();
  boost::asio::awaitable<void> save();

  Services& services_;
  const std::shared_ptr<AccountPoolState> state_;
  pty::ObserverHandle rateLimits_;  // last: released first, before the state it uses
};

}  // namespace tl
