// The broker's store on a real SQLite file: schema, owners, single-use PINs, devices, revoking,
// reopening, and secrets kept only as keyed hashes.
#include "broker/broker_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include "broker/pin_rules.h"
#include "core/fs.h"
#include "support/temp_dir.h"

namespace tl::broker {
namespace {

constexpr std::int64_t kNow = 1'800'000'000;

std::unique_ptr<BrokerStore> openStore(const std::string& dir) {
  auto opened = BrokerStore::open(dir);
  if (auto* err = std::get_if<std::string>(&opened)) ADD_FAILURE() << *err;
  return opened.index() == 0 ? std::move(std::get<0>(opened)) : nullptr;
}

class BrokerStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store = openStore(dir.path());
    ASSERT_TRUE(store);
    std::string error;
    owner = store->addOwner("owner-secret-token", kNow, &error);
    ASSERT_FALSE(owner.empty()) << error;
  }

  test::TempDir dir;
  std::unique_ptr<BrokerStore> store;
  std::string owner;
};

TEST_F(BrokerStoreTest, PairingUsesThePinOnceAndKeepsOnlyHashes) {
  EXPECT_EQ(store->schemaVersion(), 2);
  EXPECT_EQ(store->ownerForToken("owner-secret-token"), owner);
  EXPECT_EQ(store->ownerForToken("someone-else"), std::nullopt);

  std::string error;
  ASSERT_TRUE(store->addPin("482913", owner, kNow, &error)) << error;
  EXPECT_FALSE(store->addPin("482913", owner, kNow, &error));  // already pending
  EXPECT_EQ(error, "");

  auto claimed = store->claimPin("482913", "laptop (linux)", "linux", kNow + 10);
  ASSERT_EQ(claimed.index(), 0u);
  const auto& grant = std::get<ClaimGrant>(claimed);
  EXPECT_EQ(grant.device.ownerId, owner);
  EXPECT_EQ(grant.token.size(), 64u);
  // A replayed claim finds nothing.
  EXPECT_EQ(std::get<ClaimRefusal>(store->claimPin("482913", "x", "linux", kNow + 11)),
            ClaimRefusal::UnknownPin);

  auto device = store->deviceForToken(grant.device.id, grant.token);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->name, "laptop (linux)");
  EXPECT_FALSE(store->deviceForToken(grant.device.id, "wrong"));

  // Neither the token, the owner's token nor the PIN is in the database in the clear.
  store.reset();
  std::string bytes;
  for (const char* name : {"/broker.sqlite3", "/broker.sqlite3-wal"}) {
    bytes += readFile(dir.path() + name).value_or("");
  }
  ASSERT_NE(bytes.find("laptop (linux)"), std::string::npos);  // the file was read
  for (const std::string secret :
       {grant.token, std::string("owner-secret-token"), std::string("482913")}) {
    EXPECT_EQ(bytes.find(secret), std::string::npos) << secret;
  }
}

TEST_F(BrokerStoreTest, ExpiredAndUnknownPinsAreRefused) {
  std::string error;
  ASSERT_TRUE(store->addPin("111111", owner, kNow, &error));
  const std::int64_t expiry = kNow + kPinLifetime.count();
  EXPECT_EQ(std::get<ClaimRefusal>(store->claimPin("111111", "pc", "linux", expiry)),
            ClaimRefusal::ExpiredPin);
  EXPECT_EQ(std::get<ClaimRefusal>(store->claimPin("111111", "pc", "linux", kNow)),
            ClaimRefusal::UnknownPin);  // an expired PIN is used up too
  EXPECT_EQ(std::get<ClaimRefusal>(store->claimPin("999999", "pc", "linux", kNow)),
            ClaimRefusal::UnknownPin);
  // One second before its end it still pairs.
  ASSERT_TRUE(store->addPin("222222", owner, kNow, &error));
  EXPECT_EQ(store->claimPin("222222", "pc", "linux", expiry - 1).index(), 0u);
}

TEST_F(BrokerStoreTest, DevicesSurviveReopeningAndRevokingEndsThem) {
  std::string error;
  ASSERT_TRUE(store->addPin("333333", owner, kNow, &error));
  auto grant = std::get<ClaimGrant>(store->claimPin("333333", "desk", "linux", kNow));
  std::string stranger = store->addOwner("stranger-token", kNow, &error);

  store.reset();
  store = openStore(dir.path());  // a restart: the same key and the same rows
  ASSERT_TRUE(store);
  EXPECT_EQ(store->schemaVersion(), 2);
  ASSERT_TRUE(store->deviceForToken(grant.device.id, grant.token));
  auto listed = store->devicesOf(owner);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].id, grant.device.id);
  EXPECT_TRUE(store->devicesOf(stranger).empty());

  EXPECT_TRUE(store->ownsDevice(owner, grant.device.id));
  EXPECT_FALSE(store->ownsDevice(stranger, grant.device.id));
  EXPECT_FALSE(store->revokeDevice(stranger, grant.device.id, kNow));  // not theirs
  EXPECT_TRUE(store->revokeDevice(owner, grant.device.id, kNow));
  EXPECT_FALSE(store->revokeDevice(owner, grant.device.id, kNow));  // already gone
  EXPECT_FALSE(store->deviceForToken(grant.device.id, grant.token));
  EXPECT_FALSE(store->ownsDevice(owner, grant.device.id));
  EXPECT_TRUE(store->devicesOf(owner).empty());
}

// The browser session table is replaced whole, in one transaction: a save that cannot be
// written in full (a session of no known owner) leaves the saved table as it was.
TEST_F(BrokerStoreTest, BrowserSessionsAreSavedWholeOrNotAtAll) {
  using Record = http::BrowserSessions::Record;
  const std::vector<Record> first = {{std::string(64, '1'), owner, kNow, kNow + 5},
                                     {std::string(64, '2'), owner, kNow, kNow}};
  std::string error;
  ASSERT_TRUE(store->saveBrowserSessions(first, &error)) << error;
  const std::vector<Record> broken = {{std::string(64, '3'), owner, kNow, kNow},
                                      {std::string(64, '4'), "owner-nobody", kNow, kNow}};
  EXPECT_FALSE(store->saveBrowserSessions(broken, &error));
  EXPECT_NE(error, "");
  store.reset();
  store = openStore(dir.path());
  ASSERT_TRUE(store);
  auto kept = store->browserSessions();
  ASSERT_EQ(kept.size(), 2u);
  std::sort(kept.begin(), kept.end(), [](auto& a, auto& b) { return a.idHash < b.idHash; });
  EXPECT_EQ(kept[0].idHash, first[0].idHash);
  EXPECT_EQ(kept[0].lastUse, kNow + 5);
  EXPECT_EQ(kept[1].owner, owner);
  ASSERT_TRUE(store->saveBrowserSessions({}, &error)) << error;
  EXPECT_TRUE(store->browserSessions().empty());
}

// A disk that takes no more bytes while a pairing is written: the claim is refused as a failure
// of the broker, nothing is used up, and the same PIN pairs once there is room again.
TEST_F(BrokerStoreTest, AFullDiskKeepsThePinForLater) {
  std::string error;
  ASSERT_TRUE(store->addPin("444444", owner, kNow, &error));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);  // a refused write fails with EFBIG instead
  rlimit full{0, old.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  auto refused = store->claimPin("444444", "pc", "linux", kNow);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  ASSERT_EQ(refused.index(), 1u);
  EXPECT_EQ(std::get<ClaimRefusal>(refused), ClaimRefusal::StoreFailed);
  EXPECT_TRUE(store->devicesOf(owner).empty());

  auto paired = store->claimPin("444444", "pc", "linux", kNow + 1);
  ASSERT_EQ(paired.index(), 0u);
  EXPECT_EQ(store->devicesOf(owner).size(), 1u);
}

TEST(BrokerStoreOpen, ADamagedKeyIsReportedNotReplaced) {
  test::TempDir dir;
  ASSERT_TRUE(openStore(dir.path()));
  ASSERT_FALSE(atomicWriteFile(dir.path() + "/store.key", "short\n"));
  auto opened = BrokerStore::open(dir.path());
  ASSERT_EQ(opened.index(), 1u);
  EXPECT_NE(std::get<std::string>(opened).find("store.key is damaged"), std::string::npos);
  EXPECT_EQ(readFile(dir.path() + "/store.key"), "short\n");
}

}  // namespace
}  // namespace tl::broker
