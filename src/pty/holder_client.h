// The daemon's side of a session holder: starting one for a new program, attaching to one (a
// new session's, or a session a previous daemon left running) and ending one. These are short
// blocking exchanges with deadlines; the output stream itself is then read asynchronously.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "pty/holder_protocol.h"
#include "pty/spawn.h"

namespace tl::pty {

// How the daemon runs holders.
struct HolderPlan {
  std::string executable;  // this program, which runs the holder as a hidden command
  std::string socketDir;   // 0700, the user's own
  std::uint32_t framing = holder::kFramingVersion;  // what new holders speak (tests run older)
  std::size_t ringBytes = holder::kDefaultRingBytes;
};

// The folder for the holders' sockets: $XDG_RUNTIME_DIR/tide-loom-<key>, else the state folder's
// run/, with <key> naming the state folder, so daemons of different homes never share one.
// Starting a holder makes it 0700, or fails when it is not the user's alone.
std::string holderSocketDir(const std::string& stateDir);

struct HolderStarted {
  int holderPid = -1;
  int pid = -1;  // the program's
  std::string socketPath;
};

// Starts a holder that starts `req` (its environment becomes the program's).
std::variant<HolderStarted, std::string> startHolder(const HolderPlan& plan, const std::string& id,
                                                     const SpawnRequest& req);

struct HolderAttachment {
  int dataFd = -1;    // non-blocking; the output from `streamFrom` on, and frames to the holder
  int masterFd = -1;  // the terminal's master side, for input and window sizes
  holder::HolderStatus status;          // `version` is the framing both speak
  std::optional<std::string> snapshot;  // the screen as of `snapshotOffset`, when asked and kept
  std::uint64_t snapshotOffset = 0;
  std::uint64_t wanted = 0;      // where the stream was asked to start
  std::uint64_t streamFrom = 0;  // where it starts: later than `wanted` when the ring overflowed
};

// Attaches to the holder at `socketPath`: the stream starts at the stored snapshot's offset when
// `fromSnapshot` and one is kept, else at offset `from`.
std::variant<HolderAttachment, std::string> attachHolder(const std::string& socketPath,
                                                         bool fromSnapshot, std::uint64_t from = 0);

// Ends every process of the holder's terminal session and the holder; false when it did not
// answer (it may already be gone).
bool terminateHolder(const std::string& socketPath);

// The frame that stores a snapshot of the screen as of stream offset `offset`.
std::string snapshotFrame(std::uint64_t offset, std::string_view snapshot);

}  // namespace tl::pty
