// A small equivalent of a static-file server for the daemon's assets and downloads.
#include "server/static_files.h"

#include <charconv>
#include <cstdio>
#include <limits>

#include "server/reply.h"

namespace tl::http {
namespace {

// Formats in UTC, as HTTP dates require. The day and month names follow the process's C locale, so
// they are English only while LC_TIME is left at "C".
std::string httpDate(std::time_t t) {
  std::tm g{};
  gmtime_r(&t, &g);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &g);
  return buf;
}

// Accepts just the one date layout that httpDate writes; for anything else the caller carries on
// as if no date had been sent. timegm reads the fields as UTC, where mktime would shift them by
// the local time zone.
std::optional<std::time_t> parseHttpDate(const std::string& s) {
  std::tm g{};
  if (!strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &g)) return std::nullopt;
  return timegm(&g);
}

// A position is a decimal int64: anything longer is no range, as with any other bad number.
bool parseRangeNumber(std::string_view s, unsigned long long& v) {
  // The digit check comes first because from_chars would take a leading minus sign for a signed
  // type.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return false;
  long long parsed = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), parsed);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  v = static_cast<unsigned long long>(parsed);
  return true;
}

}  // namespace

// A range that cannot be served, or does not parse, is unsatisfiable.
RangeResult parseRange(std::string_view header, std::size_t size, Range& out) {
  // Another unit, or no header at all, means the range is ignored rather than refused.
  if (!header.starts_with("bytes=")) return RangeResult::none;
  std::string_view spec = header.substr(6);
  if (spec.find(',') != std::string_view::npos) return RangeResult::none;  // whole file instead
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeResult::unsatisfiable;
  std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  unsigned long long x = 0, y = 0;
  // With size 2000, "bytes=-500" gives start 1500 and length 500. A suffix longer than the file is
  // cut to the whole file, which also keeps the subtraction from wrapping below zero.
  if (a.empty()) {  // suffix range: the last y bytes
    if (!parseRangeNumber(b, y) || y == 0 || size == 0) return RangeResult::unsatisfiable;
    if (y > size) y = size;
    out = {size - static_cast<std::size_t>(y), static_cast<std::size_t>(y)};
    return RangeResult::ok;
  }
  // Also turns away every range of an empty file, so size - 1 below cannot wrap.
  if (!parseRangeNumber(a, x) || x >= size) return RangeResult::unsatisfiable;
  std::size_t end = size - 1;
  // Both ends are inclusive, hence the + 1 in the length. With size 1000, "bytes=100-" runs to 999
  // and gives length 900; "bytes=900-5000" is cut to 999 and gives length 100.
  if (!b.empty()) {
    if (!parseRangeNumber(b, y) || y < x) return RangeResult::unsatisfiable;
    if (y < end) end = static_cast<std::size_t>(y);
  }
  out = {static_cast<std::size_t>(x), end - static_cast<std::size_t>(x) + 1};
  return RangeResult::ok;
}

std::string contentTypeFor(std::string_view name, std::string_view data) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".gz", "application/gzip"},
      {".tgz", "application/gzip"},
      {".zip", "application/zip"},
      {".dmg", "application/x-apple-diskimage"},
      {".webmanifest", "application/manifest+json"},
  };
  auto dot = name.rfind('.');
  auto slash = name.rfind('/');
  // A dot before the last slash belongs to a folder: "v1.2/readme" has no extension and is
  // sniffed.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    std::string ext(name.substr(dot));
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const auto& [e, type] : kTypes) {
      if (ext == e) return std::string(type);
    }
  }
  // Sniff: markup, binary or text.
  std::string_view head = data.substr(0, 512);
  // Leading white space is skipped so that markup after blank lines is still recognised.
  auto ws = head.find_first_not_of(" \t\r\n");
  if (ws != std::string_view::npos) {
    std::string_view t = head.substr(ws);
    auto startsI = [&](std::string_view p) {
      if (t.size() < p.size()) return false;
      for (std::size_t i = 0; i < p.size(); ++i) {
        // Only the data is lowered, so the prefixes passed in must be lower case already.
        if (std::tolower(static_cast<unsigned char>(t[i])) != p[i]) return false;
      }
      return true;
    };
    if (startsI("<!doctype html") || startsI("<html")) return "text/html; charset=utf-8";
  }
  if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0x1f &&
      static_cast<unsigned char>(head[1]) == 0x8b)
    return "application/x-gzip";
  for (unsigned char c : head) {
    // Control bytes other than common white space and escape mark the data as binary. Bytes from
    // 0x80 up pass, so UTF-8 counts as text, and so does empty data.
    if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f' && c != 0x1b) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

// Decides in a fixed order: the date condition first, then the range, then the whole file. It
// needs just the size and the first bytes, so a caller can send the body from elsewhere using the
// returned part.
std::optional<Range> prepareFileAnswer(Context& ctx, std::string_view name, std::string_view head,
                                       std::size_t size, std::optional<std::time_t> modified) {
  if (modified) {
    ctx.res.set(bhttp::field::last_modified, httpDate(*modified));
    auto since = ctx.header("If-Modified-Since");
    // If-None-Match takes precedence over the date in HTTP. No entity tag is compared here, so its
    // presence simply rules out the 304.
    if (!since.empty() && ctx.header("If-None-Match").empty()) {
      // Equal times count as unmodified, since the client normally sends back the Last-Modified
      // value it was given. A date that does not parse leads to a normal answer.
      if (auto t = parseHttpDate(since); t && *modified <= *t) {
        ctx.res.result(Status::not_modified);
        ctx.res.erase(bhttp::field::content_type);
        return std::nullopt;
      }
    }
  }
  ctx.res.set(bhttp::field::content_type, contentTypeFor(name, head));
  ctx.res.set(bhttp::field::accept_ranges, "bytes");
  Range r{};
  auto rangeHeader = ctx.header("Range");
  switch (parseRange(rangeHeader, size, r)) {
    case RangeResult::ok:
      ctx.res.result(Status::partial_content);
      // The header names the last byte, not the length: start 100 and length 50 of 1000 give
      // "bytes 100-149/1000".
      ctx.res.set(bhttp::field::content_range, "bytes " + std::to_string(r.start) + "-" +
                                                   std::to_string(r.start + r.length - 1) + "/" +
                                                   std::to_string(size));
      return r;
    case RangeResult::unsatisfiable:
      ctx.res.erase(bhttp::field::accept_ranges);
      replyError(ctx, Status::range_not_satisfiable, "invalid range: failed to overlap");
      ctx.res.set(bhttp::field::content_range, "bytes */" + std::to_string(size));
      return std::nullopt;
    case RangeResult::none:
      break;
  }
  ctx.res.result(Status::ok);
  return Range{0, size};
}

void serveContent(Context& ctx, std::string_view name, std::string_view data,
                  std::optional<std::time_t> modified) {
  // 512 bytes is as much as contentTypeFor looks at. On nullopt the body is left alone, so the
  // message of a refused range survives.
  if (auto part = prepareFileAnswer(ctx, name, data.substr(0, 512), data.size(), modified)) {
    ctx.res.body().assign(data.substr(part->start, part->length));
  }
}

void serveEmbedded(Context& ctx, const EmbeddedTree& tree, std::string_view relPath) {
  std::string name(relPath);
  if (name.empty() || name.back() == '/') name += "index.html";
  const EmbeddedFile* f = tree.find(name);
  // A folder asked for without its trailing slash gets its index page directly, without a
  // redirect.
  if (!f && tree.isDirectory(name)) f = tree.find(name + "/index.html");
  if (!f) return replyNotFound(ctx);
  // Passes the path of the file that was found, not the requested one, so that a folder's answer
  // is typed by its index page. No time is given, so embedded files carry no Last-Modified.
  serveContent(ctx, f->path, f->data);
}

}  // namespace tl::http
