// Turns a stream of raw terminal bytes into valid UTF-8 text frames, decoding as a browser
// does: a character split across reads is completed from the next read, and bytes that can
// never form UTF-8 become U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace tl {

class Utf8Stream {
 public:
  // Returns the valid UTF-8 text of `chunk`, prefixed by what an earlier chunk left incomplete.
  // An incomplete character at the end (at most 3 bytes) is held back for the next call.
  std::string feed(std::string_view chunk);
  // The same without a copy in the common case: returns `chunk` itself when it is complete,
  // valid UTF-8 and nothing is held back; otherwise the text is built in `scratch`.
  std::string_view feed(std::string_view chunk, std::string& scratch);
  // Bytes held back from the last chunk.
  std::size_t pending() const { return pendingLen_; }

 private:
  void decode(std::string_view bytes, std::string& out);

  unsigned char pendingBytes_[4] = {};
  std::size_t pendingLen_ = 0;
  int needed_ = 0;
  unsigned char lower_ = 0x80, upper_ = 0xBF;
};

}  // namespace tl
