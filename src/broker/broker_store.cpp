/*
 * Keeps owners, pending PINs, paired devices and browser sessions in one SQLite database, with
 * tokens and PINs stored as keyed hashes. open() loads the key, opens the database and migrates it
 * before anyone gets the store. From then on each method that touches the database holds the mutex
 * for its whole length, so statements and the connection's error text are not mixed between
 * threads. Changes that must stand or fall together run in a Transaction, which rolls back on
 * every early return.
 */
#include "broker/broker_store.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <array>
#include <utility>

#include "broker/pin_rules.h"
#include "core/fs.h"
#include "core/random.h"
#include "core/text.h"

namespace tl::broker {
namespace {

// Each entry brings the schema from its index to the next version; never edit one that shipped.
constexpr std::array<const char*, 2> kMigrations = {
    R"sql(
      CREATE TABLE owners (
        id TEXT PRIMARY KEY,
        token_hash TEXT NOT NULL UNIQUE,
        created_at INTEGER NOT NULL
      );
      CREATE TABLE pins (
        pin_hash TEXT PRIMARY KEY,
        owner_id TEXT NOT NULL REFERENCES owners(id),
        expires_at INTEGER NOT NULL
      );
      CREATE TABLE devices (
        id TEXT PRIMARY KEY,
        owner_id TEXT NOT NULL REFERENCES owners(id),
        name TEXT NOT NULL,
        platform TEXT NOT NULL,
        token_hash TEXT NOT NULL,
        created_at INTEGER NOT NULL,
        revoked_at INTEGER
      );
      CREATE INDEX devices_by_owner ON devices(owner_id);
    )sql",
    // Signed-in browsers, by the SHA-256 of the id their cookie carries. A session ends a week
    // after it was opened or a day after its last use (the table's rules decide, on load too).
    R"sql(
      CREATE TABLE browser_sessions (
        id_hash TEXT PRIMARY KEY,
        owner_id TEXT NOT NULL REFERENCES owners(id),
        opened_at INTEGER NOT NULL,
        last_use_at INTEGER NOT NULL
      );
    )sql",
};

// A prepared statement that finalizes itself.
class Statement {
 public:
  // A failed prepare leaves a null statement. Binding to it has no effect, step() reports an error
  // and finalizing it does nothing, so callers need to check just the result of step().
  Statement(sqlite3* db, const char* sql) {
    ok_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) == SQLITE_OK;
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters count from 1, while the result columns read below count from 0.
  Statement& bind(int i, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the text at once. Callers rely on it when they bind
    // temporaries such as the result of keyedHash().
    sqlite3_bind_text(stmt_, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& bind(int i, std::int64_t n) {
    sqlite3_bind_int64(stmt_, i, n);
    return *this;
  }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() { return ok_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
  std::string text(int col) const {
    // A NULL column reads as an empty string. The byte count is asked for after the text, since
    // fetching the text may convert the value and change its size.
    const auto* p = sqlite3_column_text(stmt_, col);
    return p ? std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(stmt_, col))
             : std::string();
  }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool ok_ = false;
};

// BEGIN IMMEDIATE … COMMIT, rolled back unless committed.
class Transaction {
 public:
  // IMMEDIATE takes the write lock at the start. What is read inside the transaction then cannot
  // be changed by another connection before the write that depends on it.
  explicit Transaction(sqlite3* db) : db_(db) {
    began_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  // A failed commit leaves done_ false, so it is rolled back here too. Statements declared after
  // the transaction are finalized before this runs.
  ~Transaction() {
    if (began_ && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  bool began() const { return began_; }
  bool commit() {
    done_ = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    return done_;
  }

 private:
  sqlite3* db_;
  bool began_ = false;
  bool done_ = false;
};

// SQLite keeps the message of the latest call on the connection, so it must be read before the
// next call, a rollback included. The return value is a copy.
std::string lastError(sqlite3* db) {
  return sqlite3_errmsg(db);
}

// The hashing key: made once, kept beside the database, readable by the broker's user only.
std::optional<std::string> loadOrMakeKey(const std::string& path, std::string* error) {
  if (auto existing = readFile(path)) {
    // The file holds 64 hex digits, made from 32 random bytes, and a newline that the trim
    // removes. Any other length is refused and not replaced: under a new key no stored hash would
    // match, and every owner and device would be locked out.
    std::string key = trimSpace(*existing);
    if (key.size() == 64) return key;
    *error = "the key file " + path + " is damaged; restore it from the backup";
    return std::nullopt;
  }
  std::string key = randomHex(32);
  if (auto err = atomicWriteFile(path, key + "\n", 0600)) {
    *error = "writing " + path + ": " + *err;
    return std::nullopt;
  }
  return key;
}

// The columns must be selected in the order id, owner_id, name, platform, created_at. Both queries
// that use this do so; a change to one of them has to be made here as well.
Device readDevice(const Statement& s) {
  return {s.text(0), s.text(1), s.text(2), s.text(3), s.integer(4)};
}

}  // namespace

// Returns the store, ready for use, or a message saying which step failed. The key is loaded
// first, so a damaged key file stops the start before the database is opened.
std::variant<std::unique_ptr<BrokerStore>, std::string> BrokerStore::open(
    const std::string& dataDir) {
  makeDirs(dataDir, 0700);
  std::string error;
  auto key = loadOrMakeKey(dataDir + "/store.key", &error);
  if (!key) return error;
  sqlite3* db = nullptr;
  const std::string path = dataDir + "/broker.sqlite3";
  if (sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite usually hands out a handle even when opening fails, and it must still be closed after
    // its message is read. A null handle means it could not be allocated.
    std::string err = db ? lastError(db) : "out of memory";
    sqlite3_close(db);
    return "opening " + path + ": " + err;
  }
  ::chmod(path.c_str(), 0600);
  // From here the store owns the connection, so each early return below closes it through the
  // destructor.
  std::unique_ptr<BrokerStore> store(new BrokerStore(db, std::move(*key)));
  // WAL with full sync: a commit is on disk before it returns, and readers never block it.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL",
                             "PRAGMA foreign_keys=ON", "PRAGMA busy_timeout=5000"}) {
    // These settings are applied before the migrations run. Foreign keys and the busy timeout
    // belong to the connection and are not kept in the file, so they have to be set on every open.
    // The timeout is in milliseconds: 5000 waits up to five seconds for a lock.
    if (sqlite3_exec(db, pragma, nullptr, nullptr, nullptr) != SQLITE_OK) {
      return std::string(pragma) + ": " + lastError(db);
    }
  }
  // The stored version is the number of migrations already applied. A new file reads 0, runs
  // entries 0 and 1 and ends at version 2; a file at version 1 runs entry 1 alone.
  for (int version = store->schemaVersion(); version < static_cast<int>(kMigrations.size());
       ++version) {
    Transaction tx(db);
    const std::string bump = "PRAGMA user_version=" + std::to_string(version + 1);
    if (!tx.began() ||
        sqlite3_exec(db, kMigrations[version], nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, bump.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK || !tx.commit()) {
      return "migrating the store to version " + std::to_string(version + 1) + ": " + lastError(db);
    }
  }
  return store;
}

BrokerStore::~BrokerStore() {
  // Each statement is a local of the method that uses it and is finalized by now, so the
  // connection can really close.
  sqlite3_close(db_);
}

int BrokerStore::schemaVersion() const {
  std::lock_guard lock(mu_);
  Statement s(db_, "PRAGMA user_version");
  return s.step() == SQLITE_ROW ? static_cast<int>(s.integer(0)) : 0;
}

// HMAC-SHA256 written as 64 hex digits. The same secret always gives the same text, so a lookup
// can compare for equality, while a copy of the database without the key file does not allow
// guesses to be tested. The key goes in as its hex text, not decoded. No lock is taken, so callers
// may already hold the mutex.
std::string BrokerStore::keyedHash(std::string_view secret) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    // The high four bits come first: the byte 0xA7 becomes "a7".
    out.push_back(kHex[mac[i] >> 4]);
    out.push_back(kHex[mac[i] & 15]);
  }
  return out;
}

std::optional<std::string> BrokerStore::ownerForToken(std::string_view token) const {
  const std::string hash = keyedHash(token);
  std::lock_guard lock(mu_);
  // Owners found once are remembered by hash, so repeated checks do not reach the database. Misses
  // are not remembered, which lets an owner added later be found. Nothing here drops an entry, so
  // code that removes an owner or changes a token must also clear it.
  if (auto known = knownOwners_.find(hash); known != knownOwners_.end()) return known->second;
  Statement s(db_, "SELECT id FROM owners WHERE token_hash = ?");
  s.bind(1, hash);
  if (s.step() != SQLITE_ROW) return std::nullopt;
  return knownOwners_.emplace(hash, s.text(0)).first->second;
}

bool BrokerStore::hasOwners() const {
  std::lock_guard lock(mu_);
  Statement s(db_, "SELECT 1 FROM owners LIMIT 1");
  return s.step() == SQLITE_ROW;
}

// Returns the new id, or an empty string on failure. A token that is already in use breaks the
// UNIQUE rule on token_hash and fails like any other error.
std::string BrokerStore::addOwner(std::string_view token, std::int64_t now, std::string* error) {
  std::lock_guard lock(mu_);
  std::string id = "owner-" + randomHex(8);
  Statement s(db_, "INSERT INTO owners (id, token_hash, created_at) VALUES (?, ?, ?)");
  s.bind(1, id).bind(2, keyedHash(token)).bind(3, now);
  if (s.step() == SQLITE_DONE) return id;
  if (error) *error = lastError(db_);
  return {};
}

bool BrokerStore::addPin(std::string_view pin, const std::string& ownerId, std::int64_t now,
                         std::string* error) {
  std::lock_guard lock(mu_);
  // Expired PINs go first, so the table holds only live ones and a drawn PIN can be reused.
  Statement purge(db_, "DELETE FROM pins WHERE expires_at <= ?");
  // The limit is inclusive, as in claimPin: a PIN with expires_at 1600 is still good at 1599 and
  // gone at 1600.
  purge.bind(1, now);
  purge.step();
  Statement s(db_, "INSERT INTO pins (pin_hash, owner_id, expires_at) VALUES (?, ?, ?)");
  s.bind(1, keyedHash(pin)).bind(2, ownerId).bind(3, now + kPinLifetime.count());
  int rc = s.step();
  if (rc == SQLITE_DONE) return true;
  // An empty error tells the caller that the insert hit a constraint, as with a PIN already
  // pending, so it may draw another. Text means the store itself failed and a new draw would not
  // help.
  if (error) *error = rc == SQLITE_CONSTRAINT ? std::string() : lastError(db_);
  return false;
}

// Trades a PIN for a new device in one transaction: find the PIN, delete it, add the device,
// commit. Two claims of the same PIN cannot both succeed, because the second one no longer finds
// it.
std::variant<ClaimGrant, ClaimRefusal> BrokerStore::claimPin(std::string_view pin,
                                                             std::string_view name,
                                                             std::string_view platform,
                                                             std::int64_t now) {
  std::lock_guard lock(mu_);
  Transaction tx(db_);
  if (!tx.began()) return ClaimRefusal::StoreFailed;
  const std::string pinHash = keyedHash(pin);
  Statement find(db_, "SELECT owner_id, expires_at FROM pins WHERE pin_hash = ?");
  find.bind(1, pinHash);
  if (find.step() != SQLITE_ROW) return ClaimRefusal::UnknownPin;
  const std::string ownerId = find.text(0);
  // Expiry is checked here as well, since old PINs are purged only when a new one is added and may
  // still be in the table.
  const bool expired = find.integer(1) <= now;
  Statement use(db_, "DELETE FROM pins WHERE pin_hash = ?");
  use.bind(1, pinHash);
  if (use.step() != SQLITE_DONE) return ClaimRefusal::StoreFailed;
  if (expired) {
    // Without this commit the rollback would bring the expired PIN back.
    tx.commit();  // an expired PIN is gone either way
    return ClaimRefusal::ExpiredPin;
  }
  ClaimGrant grant;
  grant.device = {"dev-" + randomHex(8), ownerId, std::string(name), std::string(platform), now};
  // The plain token exists only in the grant returned to the caller. The table gets its hash, so a
  // lost token cannot be read back and the device has to be paired again.
  grant.token = randomHex(32);
  Statement add(db_,
                "INSERT INTO devices (id, owner_id, name, platform, token_hash, created_at) "
                "VALUES (?, ?, ?, ?, ?, ?)");
  add.bind(1, grant.device.id)
      .bind(2, ownerId)
      .bind(3, name)
      .bind(4, platform)
      .bind(5, keyedHash(grant.token))
      .bind(6, now);
  // Nothing is used up unless the device is written too (a full disk keeps the PIN).
  if (add.step() != SQLITE_DONE || !tx.commit()) return ClaimRefusal::StoreFailed;
  return grant;
}

// The id and the token must match the same row, so one device's token does not open another's
// link. A revoked device finds nothing, just like a wrong token.
std::optional<Device> BrokerStore::deviceForToken(std::string_view deviceId,
                                                  std::string_view token) const {
  std::lock_guard lock(mu_);
  Statement s(db_,
              "SELECT id, owner_id, name, platform, created_at FROM devices "
              "WHERE id = ? AND token_hash = ? AND revoked_at IS NULL");
  s.bind(1, deviceId).bind(2, keyedHash(token));
  if (s.step() != SQLITE_ROW) return std::nullopt;
  return readDevice(s);
}

// Oldest pairing first; the id settles ties within the same second, so the order stays the same
// between calls. A read error ends the loop like the end of the rows.
std::vector<Device> BrokerStore::devicesOf(const std::string& ownerId) const {
  std::lock_guard lock(mu_);
  Statement s(db_,
              "SELECT id, owner_id, name, platform, created_at FROM devices "
              "WHERE owner_id = ? AND revoked_at IS NULL ORDER BY created_at, id");
  s.bind(1, ownerId);
  std::vector<Device> out;
  while (s.step() == SQLITE_ROW) out.push_back(readDevice(s));
  return out;
}

bool BrokerStore::ownsDevice(const std::string& ownerId, const std::string& deviceId) const {
  std::lock_guard lock(mu_);
  Statement s(db_, "SELECT 1 FROM devices WHERE id = ? AND owner_id = ? AND revoked_at IS NULL");
  s.bind(1, deviceId).bind(2, ownerId);
  return s.step() == SQLITE_ROW;
}

// The row stays in the table with the time of its revocation, and the queries above skip it. A
// second call leaves that first time untouched.
bool BrokerStore::revokeDevice(const std::string& ownerId, const std::string& deviceId,
                               std::int64_t now) {
  std::lock_guard lock(mu_);
  Statement s(db_,
              "UPDATE devices SET revoked_at = ? "
              "WHERE id = ? AND owner_id = ? AND revoked_at IS NULL");
  s.bind(1, now).bind(2, deviceId).bind(3, ownerId);
  // The change count belongs to the latest write on the connection, so it has to be read under the
  // same lock. An update that matches no row also ends in SQLITE_DONE; the count of 1 shows that a
  // device was really revoked.
  return s.step() == SQLITE_DONE && sqlite3_changes(db_) == 1;
}

// Returns the rows as stored, without checking their age.
std::vector<http::BrowserSessions::Record> BrokerStore::browserSessions() const {
  std::lock_guard lock(mu_);
  Statement s(db_, "SELECT id_hash, owner_id, opened_at, last_use_at FROM browser_sessions");
  std::vector<http::BrowserSessions::Record> out;
  while (s.step() == SQLITE_ROW) out.push_back({s.text(0), s.text(1), s.integer(2), s.integer(3)});
  return out;
}

// Replaces the whole table with the given records, so a session missing from them is gone
// afterwards and an empty list clears the table. All of it is one transaction: on failure the
// earlier sessions remain.
bool BrokerStore::saveBrowserSessions(const std::vector<http::BrowserSessions::Record>& records,
                                      std::string* error) {
  std::lock_guard lock(mu_);
  // Runs while the transaction is still open, so the message is taken before the rollback can
  // replace it.
  auto failed = [&] {
    if (error) *error = lastError(db_);
    return false;
  };
  Transaction tx(db_);
  if (!tx.began()) return failed();
  Statement clear(db_, "DELETE FROM browser_sessions");
  if (clear.step() != SQLITE_DONE) return failed();
  for (const auto& r : records) {
    Statement add(db_,
                  "INSERT INTO browser_sessions (id_hash, owner_id, opened_at, last_use_at) "
                  "VALUES (?, ?, ?, ?)");
    add.bind(1, r.idHash).bind(2, r.owner).bind(3, r.opened).bind(4, r.lastUse);
    if (add.step() != SQLITE_DONE) return failed();
  }
  // When the commit fails, failed() records the error and supplies the false result.
  return tx.commit() || failed();
}

}  // namespace tl::broker
