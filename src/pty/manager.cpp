// PTYManager: session creation with random IDs, lookup, listing and removal.
#include "pty/manager.h"

#include <chrono>
#include <mutex>

#include "core/random.h"

namespace tl::pty {

PTYManager::PTYManager(boost::asio::any_io_executor ex, StateChangeFunc onStateChange)
    : onStateChange_(std::move(onStateChange)), ex_(std::move(ex)) {}

PTYManager::~PTYManager() {
  std::unique_lock lock(mu_);
  for (auto& [id, session] : sessions_) session->Terminate();
  sessions_.clear();
}

std::variant<std::shared_ptr<PTYSession>, std::string> PTYManager::CreateSession(
    std::uint16_t cols, std::uint16_t rows, std::string name, std::string command,
    std::vector<std::string> args, bool hasArgs, std::string cwd, std::string role,
    std::string taskId, std::string initialPrompt) {
  std::unique_lock lock(mu_);
  SessionConfig config;
  // Four random bytes; a drawn ID that is taken is drawn again rather than shadowing a session.
  do {
    config.id = randomHex(4);
  } while (sessions_.contains(config.id));
  config.createdAt = std::chrono::system_clock::now();
  config.name = name.empty() ? "Agent" : std::move(name);
  config.command = command.empty() ? "bash" : std::move(command);
  config.args = std::move(args);
  config.hasArgs = hasArgs;
  config.cwd = std::move(cwd);
  config.role = std::move(role);
  config.taskId = std::move(taskId);
  config.initialPrompt = std::move(initialPrompt);
  config.onStateChange = onStateChange_;

  auto session = std::make_shared<PTYSession>(ex_, std::move(config));
  if (auto err = session->Start(cols, rows)) return std::move(*err);
  sessions_.emplace(session->ID(), session);
  return session;
}

std::shared_ptr<PTYSession> PTYManager::GetSession(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second;
}

std::vector<SessionInfo> PTYManager::ListSessions() const {
  std::shared_lock lock(mu_);
  std::vector<SessionInfo> out;
  out.reserve(sessions_.size());
  for (const auto& [id, session] : sessions_) out.push_back(session->GetInfo());
  return out;
}

void PTYManager::RemoveSession(const std::string& id) {
  std::unique_lock lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  it->second->Terminate();
  sessions_.erase(it);
}

std::size_t PTYManager::SessionCount() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

}  // namespace tl::pty
