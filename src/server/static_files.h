// Static-file responses: content types, byte ranges and conditional requests.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "server/embedded_files.h"
#include "server/http_types.h"

namespace tl::http {

// A single "bytes=a-b" range of a file of `size` bytes. `none` (serve the whole file) when the
// header is absent, of another unit or lists several ranges.
struct Range {
  std::size_t start, length;
};
enum class RangeResult { none, ok, unsatisfiable };
RangeResult parseRange(std::string_view header, std::size_t size, Range& out);

// Answers ctx with `data` as the file `name` (its extension picks the content type; unknown
// types are sniffed). `modified` enables Last-Modified and If-Modified-Since.
void serveContent(Context& ctx, std::string_view name, std::string_view data,
                  std::optional<std::time_t> modified = std::nullopt);

// The status and headers of an answer for a file of `size` bytes that begins with `head`
// (enough of it to sniff its type): Not Modified, one byte range, or the whole file. Returns the
// part of the file the body is to hold; nullopt when the answer has no file body.
std::optional<Range> prepareFileAnswer(Context& ctx, std::string_view name, std::string_view head,
                                       std::size_t size,
                                       std::optional<std::time_t> modified = std::nullopt);

// Serves `relPath` ("" or a directory means its index.html) from an embedded tree; 404 otherwise.
void serveEmbedded(Context& ctx, const EmbeddedTree& tree, std::string_view relPath);

std::string contentTypeFor(std::string_view name, std::string_view data);

}  // namespace tl::http
