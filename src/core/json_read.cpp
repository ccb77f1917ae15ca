// Lenient, type-checked decoding of request bodies.
#include "core/json_read.h"

#include <boost/json/stream_parser.hpp>
#include <cctype>
#include <cmath>

namespace tl::json {
namespace {

// The three number kinds (signed, unsigned and double) share the default branch, so messages say
// "number" for each.
const char* kindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::null:
      return "null";
    default:
      return "number";
  }
}

// Compares byte by byte, ignoring case: "userId" matches "USERID", while "user_id" already fails
// on its length.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Printable ASCII is shown as itself in quotes and other bytes in hex, so a newline reads '\x0a'.
// The quote character gets a backslash.
std::string describeChar(char c) {
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x20 && u < 0x7F) {
    if (c == '\'') return "'\\''";
    return std::string("'") + c + "'";
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "'\\x%02x'", u);
  return buf;
}

}  // namespace

// Decodes the first JSON value and ignores what follows it: `{"a":1} x` yields the object. A body
// that is empty or only white space gives "EOF".
std::optional<boost::json::value> parseFirst(std::string_view body, DecodeError& err) {
  std::size_t start = 0;
  while (start < body.size() && std::isspace(static_cast<unsigned char>(body[start]))) ++start;
  if (start == body.size()) {
    err.message = "EOF";
    return std::nullopt;
  }
  boost::json::stream_parser p;
  boost::system::error_code ec;
  // write_some stops after one complete value and reports the bytes it used, whereas write would
  // reject the trailing ones.
  std::size_t used = p.write_some(body.data() + start, body.size() - start, ec);
  // The input ended without the parser seeing the value's end. finish() accepts `12` but fails on
  // `{"a":`, which becomes "unexpected EOF".
  if (!ec && !p.done()) {
    // A lone number needs to know where it ends.
    p.finish(ec);
    if (ec || !p.done()) {
      err.message = "unexpected EOF";
      return std::nullopt;
    }
  }
  if (ec) {
    // `used` counts from the first byte that is not white space, so `start` is added to index into
    // `body`.
    std::size_t pos = start + used;
    if (pos >= body.size()) {
      err.message = "unexpected EOF";
    } else {
      err.message =
          "invalid character " + describeChar(body[pos]) + " looking for beginning of value";
    }
    return std::nullopt;
  }
  return p.release();
}

std::optional<boost::json::value> parseObjectBody(std::string_view body, std::string_view type,
                                                  DecodeError& err) {
  auto v = parseFirst(body, err);
  if (!v) return std::nullopt;
  // A null body passes, as in Go; an ObjectReader built on it finds no fields and leaves the
  // caller's defaults alone.
  if (!v->is_object() && !v->is_null()) {
    err.message = std::string("json: cannot unmarshal ") + kindName(*v) +
                  " into Go value of type " + std::string(type);
    return std::nullopt;
  }
  return v;
}

// Keeps a pointer into `v`, so the value must outlive the reader and not be changed meanwhile.
ObjectReader::ObjectReader(const boost::json::value& v, std::string type) : type_(std::move(type)) {
  if (v.is_object()) obj_ = &v.get_object();
}

// An exact match wins over one that differs in case; among the latter, the first in the object's
// order is taken. After a failure nothing is found any more, so later get() calls change nothing
// and the first error is the one kept.
const boost::json::value* ObjectReader::find(std::string_view name) const {
  if (!obj_ || failed_) return nullptr;
  if (auto it = obj_->find(name); it != obj_->end()) return &it->value();
  for (const auto& kv : *obj_) {
    if (equalFold(kv.key(), name)) return &kv.value();
  }
  return nullptr;
}

void ObjectReader::fail(std::string_view name, const boost::json::value& got,
                        std::string_view want) {
  failed_ = true;
  err_.message = std::string("json: cannot unmarshal ") + kindName(got) + " into Go struct field " +
                 type_ + "." + std::string(name) + " of type " + std::string(want);
}

// A missing or null field leaves `out` as it was, so the caller's initial value serves as the
// default. The same holds for the other overloads, which return the reader so that calls can be
// chained.
ObjectReader& ObjectReader::get(std::string_view name, std::string& out) {
  if (auto* v = find(name); v && !v->is_null()) {
    if (v->is_string()) {
      out = std::string(v->get_string());
    } else {
      fail(name, *v, "string");
    }
  }
  return *this;
}

// An `out` that starts as nullopt stays so for a missing or null field, which sets it apart from
// an empty string.
ObjectReader& ObjectReader::get(std::string_view name, std::optional<std::string>& out) {
  if (auto* v = find(name); v && !v->is_null()) {
    if (v->is_string()) {
      out = std::string(v->get_string());
    } else {
      fail(name, *v, "string");
    }
  }
  return *this;
}

ObjectReader& ObjectReader::get(std::string_view name, bool& out) {
  if (auto* v = find(name); v && !v->is_null()) {
    // Nothing is converted: 1 or "true" fails here.
    if (v->is_bool()) {
      out = v->get_bool();
    } else {
      fail(name, *v, "bool");
    }
  }
  return *this;
}

ObjectReader& ObjectReader::get(std::string_view name, long long& out) {
  if (auto* v = find(name); v && !v->is_null()) {
    if (v->is_int64()) {
      // 42 is taken, while 42.0 and 1e3 are parsed as doubles and fail below. An unsigned value
      // passes only up to INT64_MAX, so 9223372036854775808 is refused.
      out = v->get_int64();
    } else if (v->is_uint64() && v->get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      out = static_cast<long long>(v->get_uint64());
    } else {  // a number with a fraction or exponent is no integer, as Go's decoder says
      fail(name, *v, "int");
    }
  }
  return *this;
}

ObjectReader& ObjectReader::get(std::string_view name, int& out) {
  // Seeded from `out`, so that a missing, null or mistyped field puts the same value back.
  long long wide = out;
  get(name, wide);
  out = static_cast<int>(wide);
  return *this;
}

ObjectReader& ObjectReader::get(std::string_view name, double& out) {
  if (auto* v = find(name); v && !v->is_null()) {
    // The parser turns an exponent past the double range into an infinity, or a NaN when the
    // digits are zero; such a number fits no float64, as Go's decoder says.
    if (v->is_number() && std::isfinite(v->to_number<double>())) {
      // Integers are accepted as well: 3 is stored as 3.0.
      out = v->to_number<double>();
    } else {
      fail(name, *v, "float64");
    }
  }
  return *this;
}

// `present` becomes true only when a whole array was accepted, so `[]` can be told from a missing
// field. It is never reset here; the caller sets it to false first.
ObjectReader& ObjectReader::get(std::string_view name, std::vector<std::string>& out,
                                bool& present) {
  if (auto* v = find(name); v && !v->is_null()) {
    if (!v->is_array()) {
      fail(name, *v, "[]string");
      return *this;
    }
    // Collected apart from `out`, so a bad element leaves it untouched: `["a", 1]` fails on the 1
    // and "a" is dropped with it.
    std::vector<std::string> items;
    for (const auto& e : v->get_array()) {
      if (!e.is_string()) {
        fail(name, e, "string");
        return *this;
      }
      items.emplace_back(e.get_string());
    }
    out = std::move(items);
    present = true;
  }
  return *this;
}

}  // namespace tl::json
