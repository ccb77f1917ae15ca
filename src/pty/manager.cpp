// PTYManager: session creation with random IDs, lookup, listing, removal and observers.
#include "pty/manager.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "core/random.h"

namespace tl::pty {

// Registered observers. Each entry has its own lock so that removing it waits for a call in
// progress, while calls for different sessions run side by side.
class ObserverList {
 public:
  // The mutex guards `active` and is held across the observer's callbacks, so one observer never
  // runs twice at the same time, whatever sessions the changes come from.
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
      // Taking this lock waits out a callback in progress. Clearing `active` then stops a notify()
      // that copied the entry into its snapshot before the erase below: it finds the flag false
      // and skips the entry.
      std::lock_guard entryLock(e->mu);
      e->active = false;
    }
    std::lock_guard lock(mu_);
    std::erase(entries_, e);
  }

  void notify(const StateChange& change) {
    // Callbacks run from a copy, with the list's lock released, so a slow observer does not block
    // registration or another session's notify(). An observer added meanwhile first hears of the
    // next change.
    std::vector<std::shared_ptr<Entry>> snapshot;
    {
      std::lock_guard lock(mu_);
      snapshot = entries_;
    }
    // A final change reaches an observer twice under one hold of its lock: first as a state
    // change, then as the end of the session.
    bool ended = change.state == AgentState::Done;
    for (const auto& e : snapshot) {
      std::lock_guard entryLock(e->mu);
      if (!e->active) continue;
      if (e->observer.onStateChange) e->observer.onStateChange(change);
      if (ended && e->observer.onSessionEnded) e->observer.onSessionEnded(change);
    }
  }

  void notifyEvent(const SessionEvent& event) {
    std::vector<std::shared_ptr<Entry>> snapshot;
    {
      std::lock_guard lock(mu_);
      snapshot = entries_;
    }
    for (const auto& e : snapshot) {
      std::lock_guard entryLock(e->mu);
      if (e->active && e->observer.onEvent) e->observer.onEvent(event);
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
    // The observer held so far is unregistered before the other one is taken over; without the
    // self check, assigning a handle to itself would unregister its own observer.
    reset();
    list_ = std::move(o.list_);
    entry_ = std::move(o.entry_);
  }
  return *this;
}

void ObserverHandle::reset() {
  if (!entry_) return;
  // The handle holds the list weakly, so when the list is already gone there is nothing to
  // unregister. The entry is kept as a void pointer because the header only declares ObserverList,
  // and is cast back here to the type add() created.
  if (auto list = list_.lock()) {
    list->remove(std::static_pointer_cast<ObserverList::Entry>(entry_));
  }
  entry_.reset();
}

PTYManager::PTYManager(boost::asio::any_io_executor ex, SessionTimings timings)
    : observers_(std::make_shared<ObserverList>()), ex_(std::move(ex)), timings_(timings) {}

PTYManager::~PTYManager() {
  std::unique_lock lock(mu_);
  if (!holder_) {
    for (auto& [id, session] : sessions_) session->Terminate();
  }
  sessions_.clear();
}

void PTYManager::UseHolders(HolderPlan plan, const std::string& registryPath) {
  holder_ = std::make_shared<const HolderPlan>(std::move(plan));
  registry_ = std::make_shared<SessionRegistry>(registryPath);
}

void PTYManager::FlushRegistry() {
  if (registry_) registry_->flush();
}

namespace {

// A registry entry and the session made for it; `err` says why it could not be taken up again.
struct FoundSession {
  RegistryEntry entry;
  std::shared_ptr<PTYSession> session;
  std::optional<std::string> err = "the machine has restarted since";
};

// A holder answers in microseconds, but one that is stopped or hung costs the exchange's time
// limit. The holders are asked side by side, so a few of those cost the daemon's start one time
// limit rather than one each.
void reattachSideBySide(std::vector<FoundSession>& found, const std::string& boot) {
  constexpr std::size_t kAskedAtOnce = 8;
  std::vector<FoundSession*> live;
  for (auto& f : found) {
    const RegistryEntry& e = f.entry;
    if (e.state != AgentState::Done && e.bootId == boot && !e.socket.empty()) live.push_back(&f);
  }
  std::atomic<std::size_t> next{0};
  auto askHolders = [&] {
    for (std::size_t i; (i = next++) < live.size();) {
      FoundSession& f = *live[i];
      const RegistryEntry& e = f.entry;
      f.err = f.session->Reattach({e.socket, e.state, e.stateDetail, e.pid});
    }
  };
  std::vector<std::jthread> askers;
  for (std::size_t n = 0; n < std::min(kAskedAtOnce, live.size()); ++n)
    askers.emplace_back(askHolders);
}

}  // namespace

ReattachReport PTYManager::Reattach() {
  ReattachReport report;
  if (!registry_) return report;
  const std::string boot = currentBootId();
  std::vector<FoundSession> found;
  for (auto& e : registry_->load()) {
    SessionConfig config;
    config.id = e.id;
    config.createdAt = std::chrono::system_clock::time_point(std::chrono::seconds(e.createdAt));
    config.spec.name = e.name;
    config.spec.command = e.command;
    config.spec.args = e.args;
    config.spec.hasArgs = e.hasArgs;
    config.spec.cwd = e.cwd;
    config.spec.role = e.role;
    config.spec.taskId = e.taskId;
    config.spec.channelVerifier = e.hookVerifier;
    config.timings = timings_;
    config.holder = holder_;
    config.onStateChange = stateReporter(e.taskId);
    config.onEvent = eventReporter();
    config.conversationId = e.conversationId;
    config.onScreenKept = screenKeeper(e.id);
    config.colors = colors_;
    auto session = std::make_shared<PTYSession>(ex_, std::move(config));
    found.push_back({std::move(e), std::move(session)});
  }
  reattachSideBySide(found, boot);
  for (auto& [e, session, err] : found) {
    if (err) {
      // Nobody listens there any more (another boot, or the connection was refused): the socket
      // a holder left behind goes with it. One that did not answer in time is left alone.
      const bool gone = e.bootId != boot || err->starts_with("connect ");
      if (!e.socket.empty() && gone) ::unlink(e.socket.c_str());
      session->MarkEnded(e.state == AgentState::Done ? e.stateDetail : "Session ended",
                         registry_->screen(e.id));
      registry_->setState(e.id, AgentState::Done, session->GetInfo().stateDetail);
      ++report.ended;
      // So do its channel's files; a program whose holder only did not answer may still read
      // them.
      if (gone && restoreChannel_.release) restoreChannel_.release(e.id);
    } else {
      ++report.live;
      // The program still has its channel's secret, which the verifier recognises.
      if (restoreChannel_.restore) {
        restoreChannel_.restore(e.id, profileFor(e.command), e.hookVerifier);
      }
    }
    std::unique_lock lock(mu_);
    sessions_.emplace(e.id, std::move(session));
  }
  return report;
}

std::function<void(std::string)> PTYManager::screenKeeper(const std::string& id) {
  if (!registry_) return {};
  return [registry = registry_, id](std::string snapshot) {
    registry->putScreen(id, std::move(snapshot));
  };
}

SessionEventFunc PTYManager::eventReporter() {
  return
      [list = observers_](const std::string& id, const std::string& name, const std::string& data) {
        list->notifyEvent({id, name, data});
      };
}

StateChangeFunc PTYManager::stateReporter(const std::string& taskId) {
  // The list outlives the registry for notifications still on their way.
  return [list = observers_, registry = registry_, taskId](const std::string& id, AgentState state,
                                                           const std::string& detail,
                                                           const std::string& url) {
    if (registry) registry->setState(id, state, detail);
    list->notify({id, state, detail, url, taskId});
  };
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
  // Drawing and reserving happen under one exclusive lock, so two creations running at once cannot
  // end up with the same ID, although neither session is in the map yet.
  starting_.insert(id);
  return id;
}

namespace {

// A random UUID (version 4), as Claude Code takes for a conversation's ID.
std::string newUuid() {
  std::string h = randomHex(16);
  h[12] = '4';
  h[16] = "89ab"[std::stoi(h.substr(16, 1), nullptr, 16) & 3];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

bool isClaude(const std::string& command) {
  const auto slash = command.rfind('/');
  return (slash == std::string::npos ? command : command.substr(slash + 1)) == "claude";
}

// Whether Claude's arguments already choose the conversation (a new one of their own, or one
// to continue), or run something else than a conversation (a subcommand such as `auth login`,
// or a prompt of its own): then no conversation ID is given here.
bool choosesConversation(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (!a.starts_with("-")) return true;
    for (const char* option : {"--session-id", "--resume", "-r", "--continue", "-c"}) {
      if (a == option || a.starts_with(std::string(option) + "=")) return true;
    }
  }
  return false;
}

}  // namespace

std::variant<std::shared_ptr<PTYSession>, std::string> PTYManager::CreateSession(SessionSpec spec) {
  SessionConfig config;
  config.id = reserveId();
  config.createdAt = std::chrono::system_clock::now();
  if (spec.name.empty()) spec.name = "Agent";
  if (spec.command.empty()) spec.command = "bash";
  if (channels_) {
    ChannelSetup setup = channels_(config.id, profileFor(spec.command));
    spec.channelArgs = std::move(setup.args);
    spec.channelEnv = std::move(setup.env);
    spec.channelVerifier = std::move(setup.verifier);
  }
  // A conversation whose ID is known can be resumed after the machine restarts.
  if (holder_ && isClaude(spec.command) && !choosesConversation(spec.args)) {
    config.conversationId = newUuid();
    config.launchArgs = {"--session-id", config.conversationId};
  }
  config.spec = std::move(spec);
  return startSession(std::move(config));
}

std::variant<std::shared_ptr<PTYSession>, std::string> PTYManager::ResumeSession(
    const std::string& id) {
  std::shared_ptr<PTYSession> old;
  {
    std::unique_lock lock(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::string("session not found");
    if (!it->second->GetInfo().resumable) return std::string("session cannot be resumed");
    old = std::move(it->second);
    sessions_.erase(it);
    starting_.insert(id);  // the ID stays taken while the new program starts
  }
  old->Terminate();
  SessionConfig config;
  config.id = id;
  config.createdAt = std::chrono::system_clock::now();
  config.spec = old->Spec();
  config.spec.args = {"--resume", old->ConversationID()};
  config.spec.hasArgs = true;
  // The old channel ended with the old program (its secret forgotten, its files removed): the
  // resumed one gets a channel of its own.
  config.spec.channelArgs.clear();
  config.spec.channelEnv.clear();
  config.spec.channelVerifier.clear();
  if (channels_) {
    ChannelSetup setup = channels_(id, profileFor(config.spec.command));
    config.spec.channelArgs = std::move(setup.args);
    config.spec.channelEnv = std::move(setup.env);
    config.spec.channelVerifier = std::move(setup.verifier);
  }
  config.conversationId = old->ConversationID();
  auto resumed = startSession(std::move(config));
  // The old session's viewers reconnect, and find the resumed one.
  old->CloseViewers();
  return resumed;
}

std::variant<std::shared_ptr<PTYSession>, std::string> PTYManager::startSession(
    SessionConfig config) {
  const auto cols = config.spec.cols, rows = config.spec.rows;
  config.timings = timings_;
  config.onStateChange = stateReporter(config.spec.taskId);
  config.onEvent = eventReporter();
  config.holder = holder_;
  config.onScreenKept = screenKeeper(config.id);
  config.colors = colors_;
  const std::string conversation = config.conversationId;

  auto session = std::make_shared<PTYSession>(ex_, std::move(config));
  auto err = session->Start(cols, rows);
  if (registry_) {
    if (err) {
      registry_->remove(session->ID());
    } else {
      SessionInfo info = session->GetInfo();
      RegistryEntry e;
      e.id = info.id;
      e.name = info.name;
      e.command = info.command;
      e.args = info.args;
      e.hasArgs = info.hasArgs;
      e.cwd = info.cwd;
      e.role = info.role;
      e.taskId = info.taskId;
      e.createdAt = static_cast<long long>(info.createdAt);
      e.state = info.state;
      e.stateDetail = info.stateDetail;
      e.socket = session->HolderSocket();
      e.pid = info.pid;
      e.bootId = currentBootId();
      e.conversationId = conversation;
      e.hookVerifier = session->Spec().channelVerifier;
      registry_->put(std::move(e));
    }
  }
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
  if (registry_) registry_->remove(id);
}

std::size_t PTYManager::SessionCount() const {
  std::shared_lock lock(mu_);
  return sessions_.size();
}

}  // namespace tl::pty
