// The reference the incremental output classifier is held to: a recent-output buffer kept by the
// 50000-byte rule and classified from scratch after every chunk. Shared by the unit test and the
// fuzz target.
#pragma once

#include <sstream>
#include <string>
#include <string_view>

#include "pty/classifier.h"

namespace tl::pty {

class RescanOracle {
 public:
  // Feeds `chunk` to `inc` and to the reference buffer. Returns the first difference in the
  // classification, the reported change or the buffer's size, or "" when they agree.
  std::string feed(OutputClassifier& inc, std::string_view chunk) {
    if (buffer_.size() > kRecentOutputLimit) {
      buffer_.clear();
      ++resets_;
    }
    buffer_.append(chunk);
    const bool changed = inc.feed(chunk);
    const Classification want = classifyBuffer(buffer_);
    const Classification got = inc.current();
    const bool wantChanged = want.state != previous_.state || want.detail != previous_.detail ||
                             want.url != previousUrl_;
    previous_ = want;
    previousUrl_.assign(want.url);
    std::ostringstream diff;
    if (got != want) {
      diff << "after " << buffer_.size() << " bytes: incremental {" << got.state << ", \""
           << got.detail << "\", \"" << got.url << "\"}, rescan {" << want.state << ", \""
           << want.detail << "\", \"" << want.url << "\"}";
    } else if (changed != wantChanged) {
      diff << "after " << buffer_.size() << " bytes: change reported " << changed << ", expected "
           << wantChanged;
    } else if (inc.buffer().size() != buffer_.size()) {
      diff << "buffer holds " << inc.buffer().size() << " bytes, expected " << buffer_.size();
    }
    return diff.str();
  }

  // The rescan's classification after the last chunk; `url` points into buffer().
  const Classification& last() const { return previous_; }
  const std::string& buffer() const { return buffer_; }
  std::size_t resets() const { return resets_; }

 private:
  std::string buffer_;
  Classification previous_{kStateRunning, {}, {}};
  std::string previousUrl_;  // previous_.url may point into bytes emptied since
  std::size_t resets_ = 0;
};

}  // namespace tl::pty
