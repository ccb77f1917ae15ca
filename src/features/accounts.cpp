// Account pool endpoints, store and automatic switch. Routes:
//   GET    /api/accounts                    handleListAccounts
//   POST   /api/accounts                    handleAddAccount
//   DELETE /api/accounts/{id}               handleDeleteAccount
//   POST   /api/accounts/toggle-autoswitch  handleToggleAutoSwitch
#include "features/accounts.h"

#include <sys/stat.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <mutex>

#include "core/fs.h"
#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/log.h"
#include "features/account_pool.h"
#include "pty/classifier.h"
#include "server/events.h"
#include "server/member_handler.h"
#include "server/reply.h"

namespace tl {
using http::Context;

namespace {

// Serves the account pool over HTTP, keeps it in a JSON file and rotates it when a session reports
// a rate limit. A change is made under the exclusive accountsMu lock, which is released before a
// fresh snapshot is saved. The route handlers wait for that save before they broadcast and reply,
// while the automatic switch broadcasts first and saves in the background. A failed save is only
// logged, so the request still succeeds and memory runs ahead of the file until a later save
// works.
void logSaveFailure(const std::string& path, const std::string& error) {
  // The pool in memory stays as it is; the next change tries again.
  logLine("Saving " + logValue(path) + " failed: " + logValue(error));
}

// A save started from a session's notification, which runs on an I/O thread: the write itself
// goes to the blocking-work pool.
boost::asio::awaitable<void> saveInBackground(std::shared_ptr<AccountPoolState> state,
                                              BlockingPool& pool) {
  // The captured shared_ptr keeps the pool's state alive until the write is done, even if Accounts
  // is gone by then. `pool` is only a reference and has to outlive this coroutine.
  auto work = [state] { return state->saveAccounts(); };
  auto error = co_await pool.run(work);
  if (error) logSaveFailure(state->store.path(), *error);
}

}  // namespace

std::string getAccountsFilePath() {
  std::string dir = stateDir();
  ::mkdir(dir.c_str(), 0700);  // the parent is $HOME; a failure shows when the file is written
  return dir + "/accounts.json";
}

std::optional<std::string> AccountPoolState::saveAccounts() {
  // The snapshot takes accountsMu itself. std::shared_mutex is not recursive, so a caller still
  // holding the lock could deadlock here.
  return store.save([this] {
    std::shared_lock lock(accountsMu);
    return encodeAccountsFile(autoSwitchEnabled, accounts);
  });
}

Accounts::Accounts(Services& services)
    : services_(services), state_(std::make_shared<AccountPoolState>(getAccountsFilePath())) {
  // Loading comes before observing, so a rate limit reported early meets a filled pool.
  loadAccounts();
  rateLimits_ = services_.sessions.observe({.onStateChange = [this](const pty::StateChange& c) {
    // Other errors leave the pool alone; only this exact detail rotates it.
    if (c.state == AgentState::Error && c.detail == kRateLimitReason)
      triggerAutoSwitch(c.sessionId);
  }});
}

void Accounts::loadAccounts() {
  auto parses = [](std::string_view content) { return decodeAccountsFile(content).has_value(); };
  auto content = state_->store.loadOrSetAside(parses);
  std::optional<AccountsFile> file;
  if (content) file = decodeAccountsFile(*content);
  // A store that exists keeps what it holds, an emptied pool included; only a missing store
  // (or one set aside as unreadable) is seeded.
  if (file) {
    std::unique_lock lock(state_->accountsMu);
    state_->accounts = std::move(file->accounts);
    state_->autoSwitchEnabled = file->autoSwitchEnabled;
    return;
  }
  {
    std::unique_lock lock(state_->accountsMu);
    state_->autoSwitchEnabled = true;
    state_->accounts = seedAccounts(services_.settings.anthropicApiKey);
  }
  if (auto error = state_->saveAccounts()) logSaveFailure(state_->store.path(), *error);
}

boost::asio::awaitable<void> Accounts::save() {
  // A local copy, so that the state and its path are still there after the wait below without
  // going through `this`.
  auto state = state_;
  auto work = [state] { return state->saveAccounts(); };
  auto error = co_await services_.pool.run(work);
  if (error) logSaveFailure(state->store.path(), *error);
}

void Accounts::registerRoutes(http::RouteTable& routes) {
  using http::Access;
  routes.add("GET", "/api/accounts", Access::Token,
             http::bindHandler(this, &Accounts::handleListAccounts));
  routes.add("POST", "/api/accounts", Access::Token,
             http::bindHandler(this, &Accounts::handleAddAccount));
  routes.add("DELETE", "/api/accounts/{id}", Access::Token,
             http::bindHandler(this, &Accounts::handleDeleteAccount));
  routes.add("POST", "/api/accounts/toggle-autoswitch", Access::Token,
             http::bindHandler(this, &Accounts::handleToggleAutoSwitch));
}

void Accounts::handleListAccounts(Context& ctx) {
  // Held until the reply is written, so the accounts and the switch setting come from the same
  // moment.
  std::shared_lock lock(state_->accountsMu);
  json::Writer w;
  w.beginObject().key("accounts");
  if (state_->accounts.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& a : state_->accounts) a.masked().writeJson(w);
    w.endArray();
  }
  w.field("auto_switch_enabled", state_->autoSwitchEnabled).endObject();
  http::replyJson(ctx, w);
}

boost::asio::awaitable<void> Accounts::handleAddAccount(Context& ctx) {
  json::DecodeError err;
  auto decoded = decodeAccountRequest(ctx.req.body(), err);
  if (!decoded) {
    http::replyError(ctx, http::Status::bad_request, err.message);
    co_return;
  }
  AccountCredential account = std::move(*decoded);
  if (account.status.empty()) account.status = "HEALTHY";
  if (account.rollingWindowHours == 0) account.rollingWindowHours = 5;
  if (auto beyond = accountBeyondBounds(account)) {
    http::replyDetail(ctx, http::Status::payload_too_large, *beyond);
    co_return;
  }
  bool duplicate = false, full = false;
  {
    // The id is chosen, or checked, under the same lock that adds the account: two adds never
    // end up with one id, which a delete would then take both of.
    std::unique_lock lock(state_->accountsMu);
    auto& pool = state_->accounts;
    if (account.id.empty()) {
      account.id = uniqueAccountId(account.provider, services_.clock.unixMillis(), pool);
    } else {
      duplicate = std::any_of(pool.begin(), pool.end(),
                              [&](const AccountCredential& a) { return a.id == account.id; });
    }
    full = !duplicate && pool.size() >= kMaxAccounts;
    if (!duplicate && !full) {
      if (account.priority == 0) account.priority = static_cast<long long>(pool.size()) + 1;
      pool.push_back(account);
    }
  }
  if (duplicate) {
    http::replyDetail(ctx, http::Status::conflict, "An account with this id already exists");
    co_return;
  }
  if (full) {
    http::replyDetail(
        ctx, http::Status::payload_too_large,
        "The account pool is full: it holds at most " + std::to_string(kMaxAccounts) + " accounts");
    co_return;
  }
  co_await save();

  json::Writer added;
  added.beginObject()
      .field("id", account.id)
      .field("name", account.name)
      .field("provider", account.provider)
      .endObject();
  services_.events->broadcastEvent("account_added", added.str());
  json::Writer w;
  w.beginObject().key("account");
  account.masked().writeJson(w);
  w.field("ok", true).endObject();
  http::replyJson(ctx, w);
}

boost::asio::awaitable<void> Accounts::handleDeleteAccount(Context& ctx) {
  const std::string id = ctx.params["id"];
  std::size_t removed = 0;
  {
    std::unique_lock lock(state_->accountsMu);
    // Exactly the one account asked for (a store written by an older version may hold an id
    // twice: each delete then takes one).
    auto& pool = state_->accounts;
    auto it = std::find_if(pool.begin(), pool.end(),
                           [&](const AccountCredential& a) { return a.id == id; });
    if (it != pool.end()) {
      pool.erase(it);
      removed = 1;
    }
  }
  if (removed == 0) {
    http::replyNotFound(ctx);
    co_return;
  }
  co_await save();
  json::Writer w;
  w.beginObject().field("id", id).endObject();
  services_.events->broadcastEvent("account_deleted", w.str());
  http::replyOk(ctx);
}

boost::asio::awaitable<void> Accounts::handleToggleAutoSwitch(Context& ctx) {
  bool enabled = false;
  {
    std::unique_lock lock(state_->accountsMu);
    // The new value is copied out under the lock, so the event and the reply report this toggle
    // even if another one follows during the save.
    enabled = state_->autoSwitchEnabled = !state_->autoSwitchEnabled;
  }
  co_await save();
  json::Writer w;
  w.beginObject().field("auto_switch_enabled", enabled).endObject();
  services_.events->broadcastEvent("auto_switch_toggled", w.str());
  http::replyJson(ctx, w);
}

void Accounts::triggerAutoSwitch(const std::string& sessionId) {
  const long long now = services_.clock.unixSeconds();
  {
    std::unique_lock lock(state_->accountsMu);
    auto outcome = rotateAccounts(state_->accounts, state_->autoSwitchEnabled, now);
    if (!outcome.changed) return;  // rotation off or no accounts: nothing to save either
    // Without a successor nothing is logged or announced, but the exhausted account is still saved
    // below.
    if (outcome.chosen) {
      // Logged and announced under the lock, so both show the pool as this switch left it.
      const AccountCredential& chosen = state_->accounts[*outcome.chosen];
      logLine(autoSwitchAuditLine(outcome.previous, chosen));
      services_.events->broadcastEvent("account_switched",
                                       accountSwitchedEvent(sessionId, outcome.previous, chosen));
    }
  }
  // Spawned after the lock's scope has ended, since the save needs accountsMu. The observer
  // callback is no coroutine and cannot wait for the write, so the result goes only to the log.
  boost::asio::co_spawn(services_.ioc, saveInBackground(state_, services_.pool),
                        boost::asio::detached);
}

}  // namespace tl
