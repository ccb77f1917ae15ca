// The header of a WebSocket frame as a server writes it, for output framed outside the
// WebSocket layer.
#pragma once

#include <array>
#include <boost/asio/buffer.hpp>
#include <cstddef>
#include <cstdint>

namespace tl::http {

class TextFrameHeader {
 public:
  // A final, unmasked text frame of `payloadSize` bytes.
  explicit TextFrameHeader(std::uint64_t payloadSize) {
    bytes_[0] = 0x81;
    if (payloadSize < 126) {
      bytes_[1] = static_cast<unsigned char>(payloadSize);
      size_ = 2;
    } else if (payloadSize <= 0xFFFF) {
      bytes_[1] = 126;
      size_ = 4;
    } else {
      bytes_[1] = 127;
      size_ = 10;
    }
    // The length's bytes after the second, most significant first.
    for (std::size_t i = size_; i > 2; --i) {
      bytes_[i - 1] = static_cast<unsigned char>(payloadSize & 0xFF);
      payloadSize >>= 8;
    }
  }

  boost::asio::const_buffer buffer() const { return boost::asio::buffer(bytes_.data(), size_); }

 private:
  std::array<unsigned char, 10> bytes_{};
  std::size_t size_ = 0;
};

}  // namespace tl::http
