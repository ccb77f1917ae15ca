// Who is connected: each device's agent link, and the phones watching each device. Frames
// pass through here between the two sides; the hub holds no terminal data of its own.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "broker/ws_peer.h"

namespace tl::broker {

class RelayHub {
 public:
  // The device's link from now on; an older link of the same device is closed with 4009.
  void attachAgent(const std::string& deviceId, std::shared_ptr<WsPeer> link);
  // Forgets `link` if it is still the device's (a replaced link leaves its successor alone).
  void detachAgent(const std::string& deviceId, const std::shared_ptr<WsPeer>& link);
  bool online(const std::string& deviceId) const;
  // Passes a phone's message to the device's agent; false when the device is offline.
  bool toAgent(const std::string& deviceId, std::string message);

  void attachPhone(const std::string& deviceId, std::shared_ptr<WsPeer> phone);
  void detachPhone(const std::string& deviceId, const std::shared_ptr<WsPeer>& phone);
  // Passes an agent's frame to every phone watching the device.
  void toPhones(const std::string& deviceId, const std::string& frame, bool binary);

  // A revoked device: its link and its phones are closed with 4003.
  void revoke(const std::string& deviceId);

  std::size_t agentCount() const;
  std::size_t phoneCount() const;

 private:
  std::vector<std::shared_ptr<WsPeer>> phonesOf(const std::string& deviceId) const;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<WsPeer>> agents_;
  std::map<std::string, std::set<std::shared_ptr<WsPeer>>> phones_;
};

// What a phone is told when its device comes or goes.
std::string deviceStatusMessage(bool online);

}  // namespace tl::broker
