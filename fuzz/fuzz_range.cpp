// The Range header of static files: a satisfiable range lies inside the file, and the response
// carries exactly those bytes with a matching Content-Range; the parser is also driven with file
// sizes up to the largest, where its arithmetic could overflow.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "server/static_files.h"

namespace {

using tl::fuzz::show;
namespace http = tl::http;

void checkRange(const std::string& header, std::size_t size) {
  http::Range r{};
  auto result = http::parseRange(header, size, r);
  if (header.rfind("bytes=", 0) != 0) {
    TL_FUZZ_CHECK(result == http::RangeResult::none, show(header));
  }
  if (result == http::RangeResult::ok) {
    TL_FUZZ_CHECK(r.length >= 1 && r.start < size && r.length <= size - r.start,
                  show(header) + " size " + std::to_string(size) + " -> " +
                      std::to_string(r.start) + "+" + std::to_string(r.length));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Two bytes pick the file size (under 5000 bytes); the rest is the header value.
  std::size_t fileSize = (std::size_t{data[0]} << 8 | data[1]) % 5000;
  std::string header(reinterpret_cast<const char*>(data) + 2, size - 2);

  for (std::size_t s :
       {fileSize, std::size_t{0}, std::size_t{1}, SIZE_MAX / 2, SIZE_MAX - 1, SIZE_MAX}) {
    checkRange(header, s);
  }

  // The whole response, with the header as Beast's parser hands it over.
  auto req =
      tl::fuzz::parseRequest("GET /file.bin HTTP/1.1\r\nHost: x\r\nRange: " + header + "\r\n\r\n");
  if (!req) return 0;
  std::string file(fileSize, '\0');
  for (std::size_t i = 0; i < fileSize; ++i) file[i] = static_cast<char>('a' + i % 26);
  http::Context ctx;
  ctx.req = std::move(*req);
  http::serveContent(ctx, "file.bin", file);
  const auto& res = ctx.res;
  std::string contentRange(res[http::bhttp::field::content_range]);
  switch (res.result()) {
    case http::Status::ok:
      TL_FUZZ_CHECK(res.body() == file && contentRange.empty(), show(header));
      break;
    case http::Status::partial_content: {
      unsigned long long first = 0, last = 0, total = 0;
      char tail = 0;
      TL_FUZZ_CHECK(std::sscanf(contentRange.c_str(), "bytes %llu-%llu/%llu%c", &first, &last,
                                &total, &tail) == 3,
                    show(contentRange));
      TL_FUZZ_CHECK(first <= last && last < fileSize && total == fileSize,
                    show(header) + " -> " + show(contentRange));
      TL_FUZZ_CHECK(res.body() == file.substr(first, last - first + 1), show(header));
      break;
    }
    case http::Status::range_not_satisfiable:
      TL_FUZZ_CHECK(contentRange == "bytes */" + std::to_string(fileSize), show(contentRange));
      break;
    default:
      TL_FUZZ_CHECK(false, show(header) + " -> " + std::to_string(res.result_int()));
  }
  return 0;
}
