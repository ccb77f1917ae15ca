// PTYSession: one agent program under a pseudo-terminal. It classifies the program's recent
// output, fans every output chunk out to subscriber queues, and takes input and window sizes.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/approval.h"
#include "models/session_info.h"
#include "platform/directory_beneath.h"
#include "pty/agent_profile.h"
#include "pty/classifier.h"
#include "pty/holder_client.h"
#include "pty/link_scanner.h"
#include "pty/model_backlog.h"
#include "pty/output_queue.h"
#include "pty/screen_model.h"
#include "pty/terminal_queries.h"

namespace tl::pty {

using StateChangeFunc = std::function<void(const std::string& id, AgentState state,
                                           const std::string& detail, const std::string& authUrl)>;
// An event of a session besides its state ("approval_requested", "approval_resolved",
// "turn_finished", "agent_session_started"), with its data as JSON text.
using SessionEventFunc =
    std::function<void(const std::string& id, const std::string& name, const std::string& data)>;
// Called once with the user's answer to an approval the agent asked through its own channel, or
// with nullopt when the agent's own prompt was answered instead (its hook then says nothing).
using HookAnswerFunc = std::function<void(std::optional<bool> approve)>;
// While a viewer's queue is full the reader stops reading the program's output, for a viewer
// whose queue has been full for at most this long: a viewer held up by a busy machine or a
// short network stall then loses nothing. One full for longer (stalled, or reading only a
// trickle) falls behind and is resynchronised from the screen instead.
inline constexpr std::chrono::milliseconds kViewerWaitLimit{250};
// A viewer that fell behind this recently is not waited for again: a viewer slower than the
// program would otherwise hold it back time after time.
inline constexpr std::chrono::seconds kViewerWaitGrace{2};
// Input waiting for a program that does not read it is held up to this many bytes per session.
inline constexpr std::size_t kInputQueueLimit = 1 << 20;

// The result of typing into a session: bytes written (or accepted) and the error, if any.
using WriteResult = std::pair<long, std::optional<std::string>>;

// What a new session runs. An empty name becomes "Agent", an empty command "bash".
struct SessionSpec {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  bool hasArgs = false;
  std::string cwd;
  // The working directory by descriptor (a confined folder): the program starts in it, and
  // `cwd` is only what is shown.
  platform::DirectoryHandle cwdDir;
  std::string role;
  std::string taskId;
  std::string initialPrompt;
  // The agent's own channel, set up by the daemon: arguments before `args` and variables added
  // to the agent's environment. Neither is shown in the session's record.
  std::vector<std::string> channelArgs;
  std::vector<std::string> channelEnv;
  // What tells the channel's secret without holding it (kept in the registry, so that a later
  // daemon still knows the session's hooks); empty when the channel has no secret.
  std::string channelVerifier;
  std::uint16_t cols = 100;
  std::uint16_t rows = 30;
};

// How long a session waits on its program; tests shorten them. The initial prompt is typed once
// the screen has been quiet for `promptQuiet` after the program's first output, and at the
// latest `initialPromptDelay` after the start (`agentPromptDelay` for a full-screen agent). A
// writer may wait `writeStallLimit` for a program that does not read its input.
struct SessionTimings {
  std::chrono::milliseconds initialPromptDelay{1000};
  std::chrono::milliseconds agentPromptDelay{10000};
  std::chrono::milliseconds promptQuiet{300};
  std::chrono::milliseconds writeStallLimit{10000};
};

// A session as the registry creates it; none of it changes afterwards.
struct SessionConfig {
  std::string id;
  std::chrono::system_clock::time_point createdAt;
  SessionSpec spec;  // with the name and command defaults applied
  SessionTimings timings;
  StateChangeFunc onStateChange;
  SessionEventFunc onEvent;
  // When set, the program runs under a holder process and outlives the daemon; otherwise it is
  // the daemon's own child (tests and tools that run sessions in-process).
  std::shared_ptr<const HolderPlan> holder;
  // A Claude session's conversation, which `claude --resume` takes up again; `launchArgs` go to
  // the program after the session's own arguments without being listed among them.
  std::string conversationId;
  std::vector<std::string> launchArgs;
  // Keeps a snapshot of the screen where it survives the machine (now and then, off the I/O
  // thread); may be empty.
  std::function<void(std::string snapshot)> onScreenKept;
  // The colours the program's colour questions are answered with; the Cockpit's default when
  // empty.
  std::shared_ptr<const TerminalColorsBox> colors;
};

// The detail of the refusal to approve or deny while nothing is asked (409).
inline constexpr std::string_view kNoApprovalPending = "No approval is pending";

// What answering an approval did.
enum class AnswerOutcome {
  NotPending,  // nothing was asked: nothing was typed or sent
  Answered,
};

// How a daemon picks up a session that a holder kept running.
struct ReattachPlan {
  std::string socketPath;
  AgentState state = AgentState::Running;
  std::string stateDetail;
  int pid = 0;  // the program's, as recorded
};

// Called on the session's strand right after the reader has offered what it read (one chunk, or
// a burst of them) to the subscriber's queue: a subscriber served on that strand takes the
// chunks in the same turn, instead of waiting for a receive the queue would post. It answers
// whether it took everything queued; while one has not, the reader takes one read per turn, so
// the subscriber's socket writes get their turns between them.
using OfferFunc = std::function<bool()>;

// The screen as a new viewer should draw it, followed by everything printed after it.
struct Replay {
  std::string snapshot;
  std::shared_ptr<OutputQueue> queue;
};

class PTYSession : public std::enable_shared_from_this<PTYSession> {
 public:
  // Must be owned by a std::shared_ptr: the reader and the posted work keep it alive.
  PTYSession(boost::asio::any_io_executor ex, SessionConfig config);
  ~PTYSession();
  PTYSession(const PTYSession&) = delete;
  PTYSession& operator=(const PTYSession&) = delete;

  // Starts the program at cols x rows; returns the error text, or nullopt.
  std::optional<std::string> Start(std::uint16_t cols, std::uint16_t rows);
  // Takes up the session a holder kept: its screen as last stored there, then what the program
  // wrote since. Returns the error text when the holder is gone.
  std::optional<std::string> Reattach(const ReattachPlan& plan);
  // A session whose program is gone for good (its holder ended with the machine's last boot):
  // listed as done, with nothing to type into.
  void MarkEnded(const std::string& detail, const std::optional<std::string>& screen = {});
  // The holder's socket; empty for a session the daemon runs itself.
  std::string HolderSocket() const;
  // Queues `bytes` for the program without waiting: the count accepted, or an error when the
  // session is not open or its input queue has no room for them.
  WriteResult Write(std::string_view bytes);
  // Bytes accepted from writers that the program has not read yet.
  std::size_t InputBacklog() const;
  // Types `bytes` into the program, waiting without holding a thread for room in the input
  // queue and, when `untilWritten`, for the program to take them; gives up after the write
  // stall limit with the count written so far, and the rest is not typed.
  // `bytes` must stay valid until the returned awaitable completes (await it at once).
  boost::asio::awaitable<WriteResult> WriteAsync(std::string_view bytes, bool untilWritten = true);
  std::optional<std::string> Resize(std::uint16_t cols, std::uint16_t rows);
  // A queue of the output read from now on (no replay); `onOffer`, if given, runs after each
  // read or burst of reads that offered it something, or when the queue fell behind.
  std::shared_ptr<OutputQueue> Subscribe(OfferFunc onOffer = {});
  // A snapshot of the screen and a queue of everything printed after it, taken together so
  // nothing is missed or repeated.
  Replay SubscribeWithSnapshot(OfferFunc onOffer = {});
  // For a viewer whose queue fell behind: the screen as it is now, after which the queue takes
  // chunks again from exactly that point.
  std::string Resync(const std::shared_ptr<OutputQueue>& q);
  // The bytes that approve or deny the prompt on screen now: a numbered menu's Yes digit or
  // Esc, a line prompt's "y" or "n" and Enter.
  std::string ApproveBytes() const;
  std::string DenyBytes() const;
  // The approval the agent waits for now: the one asked through its channel, else the prompt
  // on its screen.
  std::optional<ApprovalRecord> PendingApproval() const;
  // Answers the pending approval: through the agent's channel when it asked there (nothing is
  // typed), else with the keys its prompt on screen takes, once the prompt has settled.
  boost::asio::awaitable<AnswerOutcome> AnswerApproval(bool approve);
  // The agent asked through its channel; `answer` is called once when the user answers. A null
  // `answer`: the channel only tells what is asked, and the answer is typed on the agent's
  // screen. The returned ticket withdraws the request when the agent stops waiting.
  std::uint64_t OfferHookApproval(ApprovalRecord record, HookAnswerFunc answer);
  void WithdrawHookApproval(std::uint64_t ticket);
  // The agent's channel reports that its turn has finished, or its conversation's id.
  void ReportTurnFinished();
  void ReportAgentSession(const std::string& conversationId);
  // The agent's channel shows it has worked on a turn since its screen showed a rate limit (a
  // tool asked for or run, a turn that ended well): that rate limit no longer counts, though it
  // may stay on screen, until the screen shows something else.
  void ReportAgentWorked();
  const AgentProfile& Profile() const { return profile_; }
  // Agents ignore keys for a moment after they draw a menu (Claude Code for about 150 ms), so an
  // answer typed at once can be lost: waits until the prompt on screen has been there a while.
  boost::asio::awaitable<void> WaitForPromptToSettle();
  // A line as typed and submitted: Enter is "\r" (a terminal in cooked mode makes it "\n"),
  // the text pasted whole when the program has asked for bracketed paste.
  std::string TypedLine(std::string_view text) const;
  // Types and submits `text` as the program takes a line: with its Enter as a write of its own
  // after the text, for a program that keeps an Enter that comes with a paste.
  boost::asio::awaitable<WriteResult> TypeLine(std::string text);
  // Removes and closes the queue; a receiver waiting on it wakes with an error.
  void Unsubscribe(const std::shared_ptr<OutputQueue>& q);
  // Closes every viewer's queue: their terminals reconnect, to whatever session has the ID then.
  void CloseViewers();
  // Kills the program and closes the terminal; the reader then marks the session "done".
  void Terminate();
  SessionInfo GetInfo() const;
  // The name the user gave the session; the initial one comes from its spec.
  void Rename(std::string name);
  // The program's terminal session (its leader's pid) while the program is unreaped, else 0.
  int ProcessSession() const;
  // The last measured processor share (percent of one core) and resident memory of every
  // process in the session.
  void SetUsage(double cpuPercent, double memoryMb);

  // The strand the reader fans output out on. A viewer's socket served here takes each chunk on
  // the thread that read it, with no hand-off between threads.
  boost::asio::any_io_executor Executor() const { return strand_; }

  const std::string& ID() const { return config_.id; }
  const std::string& TaskID() const { return config_.spec.taskId; }
  const std::string& ConversationID() const { return config_.conversationId; }
  const SessionSpec& Spec() const { return config_.spec; }

 private:
  // Bytes waiting for the program; `result` reports to a writer that waits for them.
  struct PendingInput {
    using Done =
        boost::asio::experimental::concurrent_channel<void(boost::system::error_code, WriteResult)>;
    std::string bytes;
    std::size_t written = 0;
    bool cancelled = false;
    std::shared_ptr<Done> done;  // may be null
  };
  // Writers to tell, told only once no lock is held (a waiter may resume on this thread).
  using Finished = std::vector<std::pair<std::shared_ptr<PendingInput::Done>, WriteResult>>;
  WriteResult enqueue(std::string_view bytes, std::shared_ptr<PendingInput::Done> done,
                      std::shared_ptr<PendingInput>* out);
  boost::asio::awaitable<void> drainInput(std::shared_ptr<PTYSession> self);
  // Writes some of `bytes` to the terminal, waiting for room if it has none.
  boost::asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> writeSomeInput(
      std::string_view bytes);
  Finished failInput(const std::string& error);  // caller holds inputMu_
  static void reportFinished(const Finished& finished);
  boost::asio::awaitable<void> readLoop(std::shared_ptr<PTYSession> self);
  boost::asio::awaitable<void> typeInitialPrompt(std::shared_ptr<PTYSession> self);
  void handleChunk(std::string_view bytes);
  // The screen model's side: output waits in `backlog_` for the model's strand, which parses it
  // and reclassifies the screen.
  // `end`: for a session under a holder, the stream offset after the chunk.
  void queueForModel(OutputChunk chunk, std::uint64_t end = 0);
  void queueResizeForModel(std::uint16_t cols, std::uint16_t rows);
  // The model loop reaches its session through this link, never by owning it: a session is
  // then always destroyed by its owner, while its I/O context lives, and its destructor waits
  // for a round in progress.
  struct ModelLink {
    std::mutex mu;  // held through a round
    PTYSession* session = nullptr;
    // Puts a quiet model to sleep; used on the model's strand only.
    std::optional<boost::asio::steady_timer> sleepTimer;
  };
  static boost::asio::awaitable<void> modelLoop(std::shared_ptr<ModelLink> link);
  void detachModel();
  // One round of the model: a slice of the backlog parsed and, when due, the screen classified.
  struct RoundResult {
    bool worked = false;  // false: nothing was left to do, and the loop may end
    // A classification that was not due yet: the loop comes back for it then.
    std::optional<std::chrono::steady_clock::time_point> classifyAt;
    // Behind a flood: the next round waits until then, though there is more to parse.
    std::optional<std::chrono::steady_clock::time_point> behindUntil;
  };
  RoundResult modelRound();
  void fitSlice(std::chrono::nanoseconds spent);  // after a round that took `spent` of CPU
  // Once the model has had nothing to do for a while, it gives libvterm's cells back.
  void scheduleSleep();  // on the model's strand, in a round
  void sleepIfQuiet();
  void startModelLoop();
  // Parses up to `maxBytes` of the backlog (all of it by default); the bytes taken. Caller
  // holds modelMu_.
  std::size_t applyPendingLocked(std::size_t maxBytes = static_cast<std::size_t>(-1));
  // What the screen shows, read under modelMu_ and stored under mu_ (never both at once).
  struct ScreenUpdate {
    ScreenVerdict verdict;
    std::string snippet;
    std::string onScreen;
    std::vector<std::string> links;
  };
  ScreenUpdate readScreenLocked();  // caller holds modelMu_
  void publish(ScreenUpdate update);
  bool callOfferFuncs();  // on the strand; whether every subscriber called took everything
  std::shared_ptr<OutputQueue> addSubscriber(OfferFunc onOffer);  // caller holds mu_
  std::string snapshotLocked();                                   // caller holds mu_
  boost::asio::awaitable<void> waitForViewers();                  // on the strand
  void finishOutput();
  void notify(AgentState state, std::string detail, std::string url);  // caller holds mu_
  void emit(std::string name, std::string data);                       // caller holds mu_
  // The state the screen and the channel give together, reported when it changed, and the
  // pending approval announced when it changed; caller holds mu_.
  void settleStateLocked(std::string url);
  // The rate limit on screen now is one the agent has worked past.
  void passRateLimitLocked();
  void announceApprovalLocked();
  std::optional<ApprovalRecord> pendingApprovalLocked() const;
  void closeTerminal();  // on the strand
  int killProgram();     // caller holds mu_; the pid killed, whose terminal session is left to end
  bool tryReap();
  // Holder sessions: the stream from the holder and the master side for input and sizes.
  void beginHolderStream(HolderAttachment a);
  boost::asio::awaitable<void> storeSnapshots(std::shared_ptr<PTYSession> self);
  // On the model's strand: the screen's redraw and the stream offset it is as of.
  boost::asio::awaitable<std::optional<std::pair<std::uint64_t, std::string>>> renderSnapshot();

  const SessionConfig config_;
  const AgentProfile& profile_;
  const boost::asio::any_io_executor ex_;
  // The reader, the input writer and the terminal's close run here, one at a time.
  const boost::asio::strand<boost::asio::any_io_executor> strand_;
  // State notifications leave in the order they happened.
  const boost::asio::strand<boost::asio::any_io_executor> notifyStrand_;

  mutable std::shared_mutex mu_;
  std::string name_;  // the spec's name until renamed
  double cpuPercent_ = 0;
  double memoryMb_ = 0;
  AgentState state_ = AgentState::Running;
  std::string stateDetail_;
  std::string authUrl_;
  int pid_ = 0;
  bool reaped_ = false;  // once set, pid_ may belong to another process: never signal it
  std::optional<boost::asio::posix::stream_descriptor> pty_;  // used on strand_ only
  // Under a holder, pty_ reads the holder's stream and input goes to the master side here. The
  // master is not watched by the reactor: the program's every write to it would wake this
  // thread, for output the holder reads. Only while a write waits for room (a program that
  // reads no input) is a duplicate of it watched, in masterRoom_.
  int masterFd_ = -1;                                                // strand_ only
  std::optional<boost::asio::posix::stream_descriptor> masterRoom_;  // strand_ only
  std::string holderSocket_;
  std::uint64_t streamOffset_ = 0;    // the holder stream's offset of the next byte (mu_)
  std::uint64_t snapshotStored_ = 0;  // the offset the holder's snapshot is as of (mu_)
  bool snapshots_ = false;            // the holder keeps snapshots
  std::uint64_t queuedOffset_ = 0;    // the stream offset queued for the model to (pendingMu_)
  std::uint64_t parsedOffset_ = 0;    // and parsed to, once the batch taken is (modelMu_)
  // The line saying what the holder's ring dropped, shown once the stream reaches lostLineAt_.
  std::string lostLine_;
  std::uint64_t lostLineAt_ = 0;
  boost::asio::steady_timer viewerRoom_;  // the reader waits on it for a full viewer; strand_
  ScreenVerdict verdict_;
  std::chrono::steady_clock::time_point verdictAt_;  // when the screen last changed verdict
  double screenPromptSince_ = 0;  // when the prompt on screen appeared (Unix seconds)
  struct HookApproval {
    std::uint64_t ticket = 0;
    ApprovalRecord record;
    HookAnswerFunc answer;
    bool promptSeen = false;  // the agent's own prompt showed meanwhile
  };
  std::optional<HookApproval> hookApproval_;
  std::uint64_t nextTicket_ = 1;
  bool hookSeen_ = false;  // the channel works: turn ends come from it, not from the screen
  // The agent worked since the rate limit its screen shows, on the row it shows on now.
  bool rateLimitPassed_ = false;
  int passedLimitRow_ = -1;
  std::optional<ApprovalRecord> announced_;
  std::string snippet_;
  std::string screenAddress_;                   // the sign-in address the screen showed last
  LinkScanner links_;                           // on strand_ only
  QueryScanner queries_;                        // on strand_ only
  std::atomic<std::int64_t> firstOutputAt_{0};  // steady clock, nanoseconds; 0: none yet
  std::atomic<std::int64_t> lastOutputAt_{0};
  struct Subscriber {
    std::shared_ptr<OutputQueue> queue;
    OfferFunc onOffer;
    bool offered = false;  // since the reader last called back
  };
  std::vector<Subscriber> subscribers_;
  std::vector<OfferFunc> offered_;  // the reader's, reused for every burst
  bool closed_ = false;

  // The screen model, fed on its own strand. Lock order: mu_, modelMu_, pendingMu_.
  const boost::asio::strand<boost::asio::any_io_executor> modelStrand_;
  mutable std::mutex modelMu_;
  ScreenModel model_{100, 30};
  bool screenChanged_ = false;     // parsed output not classified yet
  bool cursorRowMoved_ = false;    // and the cursor changed rows in it
  bool seekingLine_ = false;       // after a cut, the stream is picked up at the next line
  bool cutSeen_ = false;           // output was cut since the last round: a flood outruns it
  std::size_t seekMarkLines_ = 0;  // the lines to mark as missing there
  std::size_t seekSkipped_ = 0;    // the bytes passed over looking for it
  std::chrono::steady_clock::time_point classifiedAt_{};
  std::chrono::steady_clock::time_point parsedAt_{};  // when output was last parsed
  std::size_t sliceBytes_ = 16 * 1024;                // the bytes a round parses, about 1.5 ms
  std::size_t roundBytes_ = 0;                        // the bytes the last round parsed
  // Output the model has not parsed yet. A flood faster than the model is cut to the tail that
  // can still be seen, and the model then follows from the next line.
  std::mutex pendingMu_;
  ModelBacklog backlog_{kMaxModelRows + kScrollbackLines + 1};
  std::vector<std::string> pendingLinks_;
  bool modelRunning_ = false;
  // Once the session is terminated or destroyed no round runs.
  const std::shared_ptr<ModelLink> modelLink_ = std::make_shared<ModelLink>();

  // Input waits here for one writer on the strand, so a program that does not read its input
  // holds up nobody but the clients typing into it.
  mutable std::mutex inputMu_;
  std::deque<std::shared_ptr<PendingInput>> input_;
  std::size_t inputBytes_ = 0;
  bool writerRunning_ = false;
  std::optional<std::string> inputError_;  // once set, every later write fails with it

  // Resize uses the master's descriptor without mu_; fdMu_ keeps the close from racing it.
  std::shared_mutex fdMu_;
  int fd_ = -1;
  bool fdClosed_ = false;
  std::atomic<bool> terminated_{false};
};

}  // namespace tl::pty
