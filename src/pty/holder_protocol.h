// The framing a session holder and its daemon speak over the holder's Unix socket. Every message
// is a frame: one type byte, a 32-bit little-endian payload length and the payload. A connection
// opens with HELLO in both directions, which settles the framing version both sides speak; after
// READ the holder sends the program's output as raw bytes, and the daemon may still send frames.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tl::pty::holder {

// Version 1: hello, read from an offset, the master descriptor, signal, terminate.
// Version 2 adds the screen snapshot a daemon puts and a later daemon gets back.
inline constexpr std::uint32_t kFramingVersion = 2;
inline constexpr std::uint32_t kOldestFramingVersion = 1;
inline constexpr std::uint32_t kSnapshotVersion = 2;

// A frame's payload is at most this long; a snapshot of the largest screen with its scrollback
// fits with room to spare.
inline constexpr std::size_t kMaxPayload = 4 << 20;
// The program's recent output a holder keeps, whether a daemon reads it or not.
inline constexpr std::size_t kDefaultRingBytes = 4 << 20;

enum class Type : std::uint8_t {
  Start = 1,      // daemon -> new holder, on its start socket: what to run
  Started = 2,    // the program's pid
  Error = 3,      // text
  Hello = 4,      // both ways: the version (and, from the holder, the session's status)
  Read = 5,       // from an offset; the answer, Reading, tells the offset the stream starts at
  Reading = 6,    //
  Master = 7,     // the answer carries the pseudo-terminal's master descriptor
  Signal = 8,     // a signal for the program's process group
  Terminate = 9,  // ends every process of the terminal session, then the holder
  Ok = 10,
  PutSnapshot = 11,  // offset + the screen's redraw, as of that offset in the stream
  GetSnapshot = 12,
  Snapshot = 13,
};

struct Frame {
  Type type = Type::Error;
  std::string payload;
};

// Builds payloads field by field; integers little-endian, strings length-prefixed.
class PayloadWriter {
 public:
  PayloadWriter& u8(std::uint8_t v);
  PayloadWriter& u16(std::uint16_t v);
  PayloadWriter& u32(std::uint32_t v);
  PayloadWriter& u64(std::uint64_t v);
  PayloadWriter& str(std::string_view s);
  PayloadWriter& raw(std::string_view s);
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads the fields back; any read past the end makes ok() false and returns zeros.
class PayloadReader {
 public:
  explicit PayloadReader(std::string_view in) : in_(in) {}
  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  std::string str();
  std::string rest();
  bool ok() const { return ok_; }

 private:
  std::uint64_t uint(int bytes);
  std::string_view in_;
  bool ok_ = true;
};

std::string encodeFrame(Type type, std::string_view payload);

// The session's status, as a holder's HELLO gives it.
struct HolderStatus {
  std::uint32_t version = 0;
  std::int32_t pid = 0;
  std::uint16_t cols = 0, rows = 0;
  std::uint64_t start = 0, end = 0;  // the output the ring still holds, [start, end)
  bool exited = false;
  std::int32_t exitStatus = 0;  // as waitpid gives it
};
std::string encodeStatus(const HolderStatus& s);
std::optional<HolderStatus> decodeStatus(std::string_view payload);

// Blocking helpers with a deadline, for the daemon's short exchanges and the holder's start.
// False (or nullopt) on error, end of stream or timeout.
bool sendAll(int fd, std::string_view bytes, int timeoutMs);
std::optional<Frame> readFrame(int fd, int timeoutMs);
// One byte of payload with a descriptor attached, and its receiving side.
bool sendDescriptor(int socket, int fd);
int receiveDescriptor(int socket, int timeoutMs);  // -1 on failure
// Whether the connected peer runs as this process's user.
bool peerIsSameUser(int socket);

}  // namespace tl::pty::holder
