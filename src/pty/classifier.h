// Classification of a session's recent output: rate limit, approval prompt and the first web
// address. OutputClassifier gives after every chunk what a scan of the whole buffer would give,
// at a cost proportional to the chunk.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tl::pty {

// AgentState values.
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateWaitingApproval = "waiting_approval";
inline constexpr std::string_view kStateError = "error";
inline constexpr std::string_view kStateDone = "done";

inline constexpr std::string_view kDetailApproval = "Action confirmation required";
inline constexpr std::string_view kDetailRateLimit = "RATE_LIMIT_EXCEEDED";

// The buffer is emptied before an append when it holds more than this many bytes.
inline constexpr std::size_t kRecentOutputLimit = 50000;

struct Classification {
  std::string_view state;
  std::string_view detail;
  std::string_view url;  // points into the classified buffer

  bool operator==(const Classification&) const = default;
};

// Classifies `buffer` from scratch with the three patterns.
Classification classifyBuffer(std::string_view buffer);

class OutputClassifier {
 public:
  OutputClassifier();

  // Appends `chunk` to the recent output (emptying it first when it holds more than
  // kRecentOutputLimit bytes) and reclassifies. Returns whether state, detail or URL changed.
  bool feed(std::string_view chunk);

  // The classification after the last feed; `url` stays valid until the next feed.
  Classification current() const;
  const std::string& buffer() const { return buf_; }

 private:
  enum class Verdict { kRunning, kApproval, kRateLimit };
  Verdict verdict() const;
  std::string_view url() const;
  // Looks for the word patterns not found yet in `window` (new bytes plus an overlap).
  void scanWords(std::string_view window);

  std::string buf_;
  // Matches only appear as the buffer grows, so a found pattern stays found until the buffer is
  // emptied and only the new bytes plus an overlap need a scan.
  bool rateLimit_ = false;
  bool approval_ = false;
  // The leftmost address [urlStart_, urlEnd_); it can only grow, and only while it touches the
  // end of the buffer.
  std::size_t urlStart_ = std::string::npos;
  std::size_t urlEnd_ = 0;
  std::string urlBeforeReset_;
};

}  // namespace tl::pty
