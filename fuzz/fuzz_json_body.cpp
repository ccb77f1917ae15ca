// The lenient JSON body reader every request decoder is built on: the first value of a body is
// what a strict parser would read, and typed members decode or fail with Go's message. The
// resize, input and approve bodies of the session API are read with exactly these calls.
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_read.h"
#include "fuzz_support.h"

namespace {

using tl::fuzz::show;
namespace json = tl::json;

void checkReader(const json::ObjectReader& r) {
  TL_FUZZ_CHECK(r.ok() || r.error().message.rfind("json: cannot unmarshal ", 0) == 0,
                r.error().message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);

  json::DecodeError err;
  auto first = json::parseFirst(body, err);
  TL_FUZZ_CHECK(first || !err.message.empty(), show(body));
  boost::system::error_code strictEc;
  auto strict = boost::json::parse(body, strictEc);
  if (!strictEc) {
    // Compared as text, where a NaN equals itself.
    TL_FUZZ_CHECK(first && boost::json::serialize(*first) == boost::json::serialize(strict),
                  show(body) + " strict parse differs: " + err.message);
  }

  json::DecodeError objErr;
  auto obj = json::parseObjectBody(body, "fuzzRequest", objErr);
  TL_FUZZ_CHECK(obj.has_value() == (first && (first->is_object() || first->is_null())), show(body));
  if (!obj) return 0;

  // The session commands' bodies, member for member as their handlers read them.
  {
    json::ObjectReader r(*obj, "resizeRequest");
    long long cols = 0, rows = 0;
    r.get("cols", cols).get("rows", rows);
    checkReader(r);
  }
  {
    json::ObjectReader r(*obj, "inputRequest");
    std::string text;
    r.get("data", text);
    checkReader(r);
  }
  {
    json::ObjectReader r(*obj, "approveRequest");
    bool approve = false;
    r.get("approve", approve);
    checkReader(r);
  }
  // Every other member type the reader offers.
  {
    json::ObjectReader r(*obj, "anyRequest");
    int small = 0;
    double number = 0;
    std::vector<std::string> list;
    bool present = false;
    std::optional<std::string> maybe;
    r.get("n", small).get("x", number).get("list", list, present).get("opt", maybe);
    checkReader(r);
    TL_FUZZ_CHECK(std::isfinite(number), show(body));
    TL_FUZZ_CHECK(present || list.empty(), show(body));
  }
  return 0;
}
