// The broker's durable state in SQLite: owners, pending PINs, paired devices and the owners'
// signed-in browsers. Owner tokens, PINs and relay tokens are kept only as keyed hashes
// (HMAC-SHA-256 under a key stored beside the database), and browser sessions by the SHA-256 of
// their ids, so a copy of the database lets nobody sign in, pair or connect. Every change
// is one transaction, committed before it is answered: a pairing that was acknowledged survives
// a kill at any moment.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "server/browser_sessions.h"

struct sqlite3;

namespace tl::broker {

struct Device {
  std::string id;
  std::string ownerId;
  std::string name;
  std::string platform;
  std::int64_t createdAt = 0;  // Unix seconds
};

// Why a claim was not granted; each maps to its own reply.
enum class ClaimRefusal { UnknownPin, ExpiredPin, StoreFailed };

struct ClaimGrant {
  Device device;
  std::string token;  // shown once, to the claiming daemon; only its hash is stored
};

class BrokerStore {
 public:
  // Opens (creating when missing) the store in `dataDir`, bringing its schema up to date.
  static std::variant<std::unique_ptr<BrokerStore>, std::string> open(const std::string& dataDir);
  ~BrokerStore();
  BrokerStore(const BrokerStore&) = delete;
  BrokerStore& operator=(const BrokerStore&) = delete;

  int schemaVersion() const;

  // The owner signing in with `token`, if any.
  std::optional<std::string> ownerForToken(std::string_view token) const;
  // Adds an owner signing in with `token`; its ID, or empty with `error` set.
  std::string addOwner(std::string_view token, std::int64_t now, std::string* error);
  bool hasOwners() const;

  // Records `pin` for `ownerId`, valid for kPinLifetime from `now`. False when that PIN is
  // already pending (`error` empty: the caller draws another) or the store failed.
  bool addPin(std::string_view pin, const std::string& ownerId, std::int64_t now,
              std::string* error);
  // Uses up `pin` (single use) and registers a device for its owner, in one transaction.
  std::variant<ClaimGrant, ClaimRefusal> claimPin(std::string_view pin, std::string_view name,
                                                  std::string_view platform, std::int64_t now);

  // The device `deviceId` when `token` is its relay token and it is not revoked.
  std::optional<Device> deviceForToken(std::string_view deviceId, std::string_view token) const;
  std::vector<Device> devicesOf(const std::string& ownerId) const;
  // Whether `deviceId` is one of the owner's devices and not revoked.
  bool ownsDevice(const std::string& ownerId, const std::string& deviceId) const;
  // Revokes the owner's device; false when the owner has no such device.
  bool revokeDevice(const std::string& ownerId, const std::string& deviceId, std::int64_t now);

  // The owners' browser sessions as last saved, and the whole table replaced by `records` in
  // one transaction (false, with `error` set, when it could not be written).
  std::vector<http::BrowserSessions::Record> browserSessions() const;
  bool saveBrowserSessions(const std::vector<http::BrowserSessions::Record>& records,
                           std::string* error);

 private:
  BrokerStore(sqlite3* db, std::string key) : db_(db), key_(std::move(key)) {}
  std::string keyedHash(std::string_view secret) const;

  mutable std::mutex mu_;  // one statement at a time on the connection
  // Owners already signed in, by token hash: every authenticated request asks, on an I/O
  // thread, so a known owner costs no disk read. (Another process may add owners, so a miss
  // still asks the database.)
  mutable std::map<std::string, std::string> knownOwners_;
  sqlite3* db_;
  const std::string key_;
};

}  // namespace tl::broker
