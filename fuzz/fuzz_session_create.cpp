// The session creation body: a body decodes exactly when it is a JSON object (or null) whose
// known members have their types, and a strictly valid body decodes to its own member values.
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "features/sessions_api.h"
#include "fuzz_support.h"

namespace {

using tl::fuzz::show;

// The members of a strictly parsed object under their exact names, when all are well typed and
// no other member could match one of them without regard to case.
struct Expected {
  bool usable = true;
  tl::pty::SessionSpec req;
};

Expected expectedFrom(const boost::json::object& o) {
  static constexpr std::string_view kNames[] = {"name", "command", "args",          "cwd",
                                                "role", "task_id", "initial_prompt"};
  Expected e;
  for (const auto& kv : o) {
    std::string lower(kv.key());
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool known = false;
    for (auto n : kNames) known = known || n == lower;
    if (known && lower != kv.key()) e.usable = false;  // matched only by case folding
  }
  auto text = [&](std::string_view name, std::string& out) {
    auto it = o.find(name);
    if (it == o.end() || it->value().is_null()) return;
    if (!it->value().is_string()) {
      e.usable = false;
      return;
    }
    out = std::string(it->value().get_string());
  };
  text("name", e.req.name);
  text("command", e.req.command);
  text("cwd", e.req.cwd);
  text("role", e.req.role);
  text("task_id", e.req.taskId);
  text("initial_prompt", e.req.initialPrompt);
  if (auto it = o.find("args"); it != o.end() && !it->value().is_null()) {
    if (!it->value().is_array()) {
      e.usable = false;
    } else {
      e.req.hasArgs = true;
      for (const auto& a : it->value().get_array()) {
        if (!a.is_string()) {
          e.usable = false;
          break;
        }
        e.req.args.emplace_back(a.get_string());
      }
    }
  }
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto got = tl::decodeCreate(body);

  boost::system::error_code ec;
  auto strict = boost::json::parse(body, ec);
  if (ec) return 0;
  if (!strict.is_object()) {
    TL_FUZZ_CHECK(got.has_value() == strict.is_null(), show(body));
    return 0;
  }
  Expected want = expectedFrom(strict.get_object());
  if (!want.usable) return 0;
  TL_FUZZ_CHECK(got.has_value(), show(body));
  const auto& r = *got;
  TL_FUZZ_CHECK(r.name == want.req.name && r.command == want.req.command && r.cwd == want.req.cwd &&
                    r.role == want.req.role && r.taskId == want.req.taskId &&
                    r.initialPrompt == want.req.initialPrompt && r.hasArgs == want.req.hasArgs &&
                    r.args == want.req.args,
                show(body));
  return 0;
}
