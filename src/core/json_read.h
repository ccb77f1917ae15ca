// Decoding of JSON request bodies into plain records, with the leniency clients rely on:
// the first value is decoded and the rest ignored, unknown members are ignored, absent or null
// members keep their zero value, member names match without regard to case.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tl::json {

struct DecodeError {
  std::string message;  // decoder's own message, e.g. "unexpected EOF"
};

// Parses the first JSON value of `body`. Trailing bytes after it are ignored.
std::optional<boost::json::value> parseFirst(std::string_view body, DecodeError& err);

// Reads members of a JSON object into typed fields. A member of the wrong JSON type makes the
// whole decode fail with a message naming the member; `type` names the record in that message.
class ObjectReader {
 public:
  // `v` must outlive the reader. A JSON null decodes as an empty object.
  ObjectReader(const boost::json::value& v, std::string type);

  bool ok() const { return !failed_; }
  const DecodeError& error() const { return err_; }

  ObjectReader& get(std::string_view name, std::string& out);
  ObjectReader& get(std::string_view name, bool& out);
  ObjectReader& get(std::string_view name, long long& out);
  ObjectReader& get(std::string_view name, int& out);
  ObjectReader& get(std::string_view name, double& out);
  // `present` tells a member that is absent or null apart from an empty list.
  ObjectReader& get(std::string_view name, std::vector<std::string>& out, bool& present);
  ObjectReader& get(std::string_view name, std::optional<std::string>& out);

 private:
  const boost::json::value* find(std::string_view name) const;
  void fail(std::string_view name, const boost::json::value& got, std::string_view want);

  const boost::json::object* obj_ = nullptr;
  std::string type_;
  bool failed_ = false;
  DecodeError err_;
};

// Decodes `body` as an object: the usual entry point of a handler. Returns nullopt and sets
// `err` when the body is not JSON or not an object (null counts as an empty object).
std::optional<boost::json::value> parseObjectBody(std::string_view body, std::string_view type,
                                                  DecodeError& err);

// Decodes `body` as an object of Go type `type` ("models.TaskItem") and hands its members to
// `read` (a function of ObjectReader&). Returns the error when the body is no such object or a
// member has the wrong type; nullopt when it decoded.
template <class Read>
std::optional<DecodeError> decodeObject(std::string_view body, std::string_view type, Read&& read) {
  DecodeError err;
  auto v = parseObjectBody(body, type, err);
  if (!v) return err;
  // Member errors name the struct without its package, as Go's do.
  ObjectReader reader(*v, std::string(type.substr(type.rfind('.') + 1)));
  read(reader);
  if (!reader.ok()) return reader.error();
  return std::nullopt;
}

}  // namespace tl::json
