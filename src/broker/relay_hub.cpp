/*
 * Routes messages between one agent link per device and the set of phones watching it. One mutex
 * guards both maps, and it is held only while they are read or changed: sends and closes run
 * afterwards on shared pointers copied or moved out. A peer may therefore be detached by another
 * thread meanwhile, yet it stays alive until the call on it returns.
 */
#include "broker/relay_hub.h"

#include "core/json_writer.h"

namespace tl::broker {

std::string deviceStatusMessage(bool online) {
  json::Writer w;
  w.beginObject().field("online", online).field("type", "device_status").endObject();
  return w.take();
}

void RelayHub::attachAgent(const std::string& deviceId, std::shared_ptr<WsPeer> link) {
  std::shared_ptr<WsPeer> replaced;
  {
    std::lock_guard lock(mu_);
    auto& slot = agents_[deviceId];
    // The old link is taken out and the new one put in under one lock, so no other thread finds
    // the slot empty in between.
    replaced = std::move(slot);
    slot = std::move(link);
  }
  if (replaced) replaced->close(kCloseReplaced, "replaced by a newer connection");
  // The mutex must be free by now: phonesOf locks it itself, and a std::mutex cannot be locked
  // twice by one thread.
  for (const auto& phone : phonesOf(deviceId)) phone->send(deviceStatusMessage(true));
}

void RelayHub::detachAgent(const std::string& deviceId, const std::shared_ptr<WsPeer>& link) {
  {
    std::lock_guard lock(mu_);
    auto it = agents_.find(deviceId);
    // When link B has replaced link A, A's late detach finds B here and returns, so phones are not
    // told the device went offline. After a revoke there is no entry, with the same result.
    if (it == agents_.end() || it->second != link) return;
    agents_.erase(it);
  }
  for (const auto& phone : phonesOf(deviceId)) phone->send(deviceStatusMessage(false));
}

bool RelayHub::online(const std::string& deviceId) const {
  std::lock_guard lock(mu_);
  return agents_.contains(deviceId);
}

bool RelayHub::toAgent(const std::string& deviceId, std::string message) {
  std::shared_ptr<WsPeer> link;
  {
    std::lock_guard lock(mu_);
    auto it = agents_.find(deviceId);
    if (it == agents_.end()) return false;
    link = it->second;
  }
  link->send(std::move(message));
  return true;
}

void RelayHub::attachPhone(const std::string& deviceId, std::shared_ptr<WsPeer> phone) {
  std::lock_guard lock(mu_);
  // Creates the device's set on first use, whether or not its agent is connected; attaching the
  // same peer twice keeps one entry.
  phones_[deviceId].insert(std::move(phone));
}

void RelayHub::detachPhone(const std::string& deviceId, const std::shared_ptr<WsPeer>& phone) {
  std::lock_guard lock(mu_);
  auto it = phones_.find(deviceId);
  if (it == phones_.end()) return;
  it->second.erase(phone);
  // Dropping empty sets keeps the map from growing with devices nobody watches any more.
  if (it->second.empty()) phones_.erase(it);
}

std::vector<std::shared_ptr<WsPeer>> RelayHub::phonesOf(const std::string& deviceId) const {
  std::lock_guard lock(mu_);
  auto it = phones_.find(deviceId);
  if (it == phones_.end()) return {};
  // A copy, so callers can walk it without the lock while phones come and go.
  return {it->second.begin(), it->second.end()};
}

void RelayHub::toPhones(const std::string& deviceId, const std::string& frame, bool binary) {
  for (const auto& phone : phonesOf(deviceId)) phone->send(frame, binary);
}

void RelayHub::revoke(const std::string& deviceId) {
  std::shared_ptr<WsPeer> link;
  std::set<std::shared_ptr<WsPeer>> phones;
  {
    std::lock_guard lock(mu_);
    if (auto it = agents_.find(deviceId); it != agents_.end()) {
      // Both entries leave the maps before anything is closed, so a detach that follows the close
      // finds nothing to remove and sends no status message.
      link = std::move(it->second);
      agents_.erase(it);
    }
    if (auto it = phones_.find(deviceId); it != phones_.end()) {
      phones = std::move(it->second);
      phones_.erase(it);
    }
  }
  if (link) link->close(kCloseRefused, "device revoked");
  for (const auto& phone : phones) phone->close(kCloseRefused, "device revoked");
}

std::size_t RelayHub::agentCount() const {
  std::lock_guard lock(mu_);
  return agents_.size();
}

std::size_t RelayHub::phoneCount() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  // Counts attachments: a peer attached under two devices counts twice.
  for (const auto& [id, set] : phones_) n += set.size();
  return n;
}

}  // namespace tl::broker
