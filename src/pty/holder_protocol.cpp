// Frame encoding and the blocking socket helpers both sides of a holder's socket use.
#include "pty/holder_protocol.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tl::pty::holder {
namespace {

#if defined(MSG_NOSIGNAL)
// Writing to a peer that has gone then fails with EPIPE instead of raising SIGPIPE, which by
// default ends the process.
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

using SteadyClock = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as "wait for ever". Fractions are cut off,
// so 0.9 ms left counts as 0.
int msLeft(SteadyClock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// The time left is worked out again on each pass, so interrupting signals cannot stretch the wait
// beyond the deadline.
bool waitFor(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, msLeft(deadline));
    if (r < 0 && errno == EINTR) continue;
    // poll also returns 1 for a hang-up or an error; the caller's next send or recv then reports
    // it.
    return r == 1;
  }
}

// One byte of data with room beside it for one descriptor: what a descriptor pass sends or
// receives. Its pointers point into itself, so it is neither copied nor moved.
struct DescriptorMessage {
  char byte = 0;
  iovec iov{&byte, 1};
  // Aligned because the CMSG macros treat the start of this buffer as a cmsghdr; CMSG_SPACE
  // includes the padding after the descriptor.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};

  DescriptorMessage() {
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;
};

// Reads exactly `n` bytes by the deadline.
bool readExactly(int fd, char* out, std::size_t n, SteadyClock::time_point deadline) {
  // Tries recv first and polls only when it would block, so the deadline takes effect on a
  // non-blocking descriptor. With `n` at 0 it succeeds without touching the socket, as for a frame
  // with no payload.
  while (n > 0) {
    ssize_t r = ::recv(fd, out, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, POLLIN, deadline)) return false;
      continue;
    }
    // Zero is end of stream, which is a failure even after part of the data. Bytes already taken
    // are not put back, so the connection has lost its place in the framing.
    if (r <= 0) return false;
    out += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

}  // namespace

PayloadWriter& PayloadWriter::u8(std::uint8_t v) {
  out_.push_back(static_cast<char>(v));
  return *this;
}
PayloadWriter& PayloadWriter::u16(std::uint16_t v) {
  // Low byte first, whatever the machine's own order: 300 is 0x012c and goes out as 2c 01.
  for (int i = 0; i < 2; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return *this;
}
PayloadWriter& PayloadWriter::u32(std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return *this;
}
PayloadWriter& PayloadWriter::u64(std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return *this;
}
PayloadWriter& PayloadWriter::str(std::string_view s) {
  u32(static_cast<std::uint32_t>(s.size()));
  out_.append(s);
  return *this;
}
// No length is written, so this has to be the last field; the reader can only take it with rest().
PayloadWriter& PayloadWriter::raw(std::string_view s) {
  out_.append(s);
  return *this;
}

// Failure is sticky: after one short read all later integers are 0 and nothing more is consumed,
// so callers can read every field and check ok() once at the end.
std::uint64_t PayloadReader::uint(int bytes) {
  if (!ok_ || in_.size() < static_cast<std::size_t>(bytes)) {
    ok_ = false;
    return 0;
  }
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) {
    // The cast to unsigned char stops a byte such as 0xff from being sign-extended over the higher
    // bytes, and the 64-bit cast makes shifts up to 56 valid.
    v |= static_cast<std::uint64_t>(static_cast<unsigned char>(in_[i])) << (8 * i);
  }
  in_.remove_prefix(bytes);
  return v;
}
std::uint8_t PayloadReader::u8() {
  return static_cast<std::uint8_t>(uint(1));
}
std::uint16_t PayloadReader::u16() {
  return static_cast<std::uint16_t>(uint(2));
}
std::uint32_t PayloadReader::u32() {
  return static_cast<std::uint32_t>(uint(4));
}
std::uint64_t PayloadReader::u64() {
  return uint(8);
}
std::string PayloadReader::str() {
  const std::size_t n = u32();
  // Covers both a length that could not be read and one larger than what is left, before anything
  // is copied.
  if (!ok_ || in_.size() < n) {
    ok_ = false;
    return {};
  }
  std::string s(in_.substr(0, n));
  in_.remove_prefix(n);
  return s;
}
// Does not look at ok_: after a failed read it still returns the unread bytes, so check ok()
// first.
std::string PayloadReader::rest() {
  std::string s(in_);
  in_ = {};
  return s;
}

// The header takes 5 bytes, so a frame without payload is 5 bytes long. Payloads must stay within
// kMaxPayload, or readFrame refuses them.
std::string encodeFrame(Type type, std::string_view payload) {
  PayloadWriter w;
  w.u8(static_cast<std::uint8_t>(type))
      .u32(static_cast<std::uint32_t>(payload.size()))
      .raw(payload);
  return w.take();
}

// The order and widths must match decodeStatus field for field; together they make 33 bytes.
std::string encodeStatus(const HolderStatus& s) {
  PayloadWriter w;
  w.u32(s.version)
      .u32(static_cast<std::uint32_t>(s.pid))
      .u16(s.cols)
      .u16(s.rows)
      .u64(s.start)
      .u64(s.end)
      .u8(s.exited ? 1 : 0)
      .u32(static_cast<std::uint32_t>(s.exitStatus));
  return w.take();
}

std::optional<HolderStatus> decodeStatus(std::string_view payload) {
  PayloadReader r(payload);
  HolderStatus s;
  s.version = r.u32();
  s.pid = static_cast<std::int32_t>(r.u32());
  s.cols = r.u16();
  s.rows = r.u16();
  s.start = r.u64();
  s.end = r.u64();
  s.exited = r.u8() != 0;
  s.exitStatus = static_cast<std::int32_t>(r.u32());
  // Only a payload that is too short fails; extra bytes after the last field are ignored.
  if (!r.ok()) return std::nullopt;
  return s;
}

bool sendAll(int fd, std::string_view bytes, int timeoutMs) {
  // One deadline covers the whole message, however many partial sends it takes.
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), kSendFlags);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(fd, POLLOUT, deadline)) return false;
      continue;
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Takes exactly the header and the payload from the socket. Raw output that follows a Reading
// answer therefore stays there for whoever reads the stream next.
std::optional<Frame> readFrame(int fd, int timeoutMs) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  char header[5];
  if (!readExactly(fd, header, sizeof header, deadline)) return std::nullopt;
  PayloadReader r(std::string_view(header, sizeof header));
  Frame f;
  // Any byte value is accepted as a type here; callers compare it with the one they expect.
  f.type = static_cast<Type>(r.u8());
  const std::size_t len = r.u32();
  // Checked before the resize, since a 32-bit length could otherwise ask for nearly 4 GiB.
  if (len > kMaxPayload) return std::nullopt;
  f.payload.resize(len);
  if (!readExactly(fd, f.payload.data(), len, deadline)) return std::nullopt;
  return f;
}

// Does not wait: a full socket buffer gives false. The receiver gets its own duplicate, so the
// caller still owns `fd` and has to close it.
bool sendDescriptor(int socket, int fd) {
  DescriptorMessage m;
  m.byte = 'M';
  cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts for the buffer.
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
  for (;;) {
    ssize_t n = ::sendmsg(socket, &m.msg, kSendFlags);
    if (n < 0 && errno == EINTR) continue;
    return n == 1;
  }
}

int receiveDescriptor(int socket, int timeoutMs) {
  const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
  DescriptorMessage m;
  for (;;) {
#if defined(MSG_CMSG_CLOEXEC)
    // Sets close-on-exec as the descriptor arrives, leaving no moment in which another thread's
    // fork and exec could inherit it.
    ssize_t n = ::recvmsg(socket, &m.msg, MSG_CMSG_CLOEXEC);
#else
    ssize_t n = ::recvmsg(socket, &m.msg, 0);
#endif
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!waitFor(socket, POLLIN, deadline)) return -1;
      continue;
    }
    // The buffer holds one byte, so this cannot swallow part of a following frame; 0 means the
    // peer closed.
    if (n != 1) return -1;
    break;
  }
  // The byte may arrive without a descriptor, in which case the result is -1. A descriptor that is
  // returned belongs to the caller.
  for (cmsghdr* c = CMSG_FIRSTHDR(&m.msg); c != nullptr; c = CMSG_NXTHDR(&m.msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
#if !defined(MSG_CMSG_CLOEXEC)
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#endif
      return fd;
    }
  }
  return -1;
}

bool peerIsSameUser(int socket) {
#if defined(SO_PEERCRED)
  struct ucred cred {};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials, not the peer's own messages; if they cannot be read,
  // the peer counts as another user.
  if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(socket, &uid, &gid) != 0) return false;
  return uid == ::getuid();
#endif
}

}  // namespace tl::pty::holder
