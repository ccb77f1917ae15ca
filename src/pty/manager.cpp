// PTYManager: session creation with random IDs, lookup, listing, removal and observers.
#include "pty/manager.h"

#include <chrono>
#include <mutex>

#include "core/random.h"

namespace tl::pty {

// Registered observers. Each entry has its own lock so that removing it waits for a call in
// progress, while calls for different sessions run side by side.
class ObserverList {
 public:
  struct Entry {
    std::mutex mu;
    bool active = true;
    SessionObserver observer;
  };

  std::shared_ptr<Entry> add(SessionObserver observer) {
    auto e = std::make_shared<Entry>();
    e->observer = std::move(observer);
    std::lock_guard lock(mu_);
    entries_.push_back(e);
    return e;
  }

  void remove(const std::shared_ptr<Entry>& e) {
    {
      std::lock_guard entryLock(e->mu);
      e->active = false;
    }
    std::lock_guard lock(mu_);
    std::erase(entries_, e);
  }

  void notify(const StateChange& change) {
    std::vector<std::shared_ptr<Entry>> snapshot;
    {
      std::lock_guard lock(mu_);
      snapshot = entries_;
    }
    bool ended = change.state == AgentState::Done;
    for (const auto& e : snapshot) {
      std::lock_guard entryLock(e->mu);
      if (!e->active) continue;
      if (e->observer.onStateChange) e->observer.onStateChange(change);
      if (ended && e->observer.onSessionEnded) e->observer.onSessionEnded(change);
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<Entry>> entries_;
};

ObserverHandle::ObserverHandle(std::weak_ptr<ObserverList> list, std::shared_ptr<void> entry)
    : list_(std::move(list)), entry_(std::move(entry)) {}

ObserverHandle& ObserverHandle::operator=(ObserverHandle&& o) noexcept {
  if (this != &o) {
    reset();
    list_ = std::move(o.list_);
    entry_ = std::move(o.entry_);
  }
  return *this;
}

void ObserverHandle::reset() {
  if (!entry_) return;
  if (auto list = list_.lock()) {
    list->remove(std::static_pointer_cast<ObserverList::Entry>(entry_));
  }
  entry_.reset();
}

PTYManager::PTYManager(boost::asio::any_io_executor ex, SessionTimings timings)
    : observers_(std::make_shared<ObserverList>()), ex_(std::move(ex)), timings_(timings) {}

PTYManager::~PTYManager() {
  std::unique_lock lock(mu_);
  for (auto& [id, session] : sessions_) session->Terminate();
  sessions_.clear();
}

ObserverHandle PTYManager::observe(SessionObserver observer) {
  return ObserverHandle(observers_, observers_->add(std::move(observer)));
}

std::string PTYManager::reserveId() {
  std::unique_lock lock(mu_);
  // Four random bytes; a drawn ID that is taken is drawn again rather than shadowing a session.
  std::string id;
  do {
    id = randomHex(4);
  } while (sessions_.contains(id) || starting_.contains(id));
  starting_.insert(id);
  return id;
}

std::variant<std::shared_ptr<PTYSession>, std::string> PTYManager::CreateSession(SessionSpec spec) {
  SessionConfig config;
  config.id = reserveId();
  config.createdAt = std::chrono::system_clock::now();
  if (spec.name.empty()) spec.name = "Agent";
  if (spec.command.empty()) spec.command = "bash";
  const auto cols = spec.cols, rows = spec.rows;
  config.spec = std::move(spec);
  config.timings = timings_;
  // The list outlives the registry for notifications still on their way.
  config.onStateChange = [list = observers_, taskId = config.spec.taskId](
                             const std::string& id, AgentState state, const std::string& detail,
                             const std::string& url) {
    list->notify({id, state, detail, url, taskId});
  };

  auto session = std::make_shared<PTYSession>(ex_, std::move(config));
  auto err = session->Start(cols, rows);
  std::unique_lock lock(mu_);
  starting_.erase(session->ID());
  if (err) return std::move(*err);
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

std::vector<std::shared_ptr<PTYSession>> PTYManager::Sessions() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<PTYSession>> out;
  out.reserve(sessions_.size());
  for (const auto& [id, session] : sessions_) out.push_back(session);
  return out;
}

void PTYManager::RemoveSession(const std::string& id) {
  std::shared_ptr<PTYSession> session;
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    session = std::move(it->second);
    sessions_.erase(it);
  }
  session->Terminate();
}

std::size_t PTYManager::SessionCount() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

void PTYManager::KillAll() {
  std::shared_lock lock(mu_);
  for (const auto& [id, session] : sessions_) session->KillProcesses();
}

}  // namespace tl::pty
