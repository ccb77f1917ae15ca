// Pure functions of the relay protocol, shared by the client, its tests and the fuzz targets.
#include "relay/relay_protocol.h"

#include <boost/json/parse.hpp>
#include <cmath>

#include "core/json_read.h"
#include "core/json_writer.h"
#include "core/version.h"
#include "pty/terminal_size.h"

namespace tl::relay {

std::string relayWebSocketURL(std::string_view brokerURL) {
  std::string url;
  if (brokerURL.starts_with("https://")) {
    // The 8 here and the 7 below are the lengths of the prefixes just matched.
    url = "wss://" + std::string(brokerURL.substr(8));
  } else if (brokerURL.starts_with("http://")) {
    url = "ws://" + std::string(brokerURL.substr(7));
  } else if (brokerURL.starts_with("ws://") || brokerURL.starts_with("wss://")) {
    url = std::string(brokerURL);
  } else {
    url = "wss://" + std::string(brokerURL);
  }
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url + "/ws/relay/agent";
}

// The limit is tested before the doubling, so 16 s still grows to 32 s, past the 30 s mark, and 32
// s then stays.
std::chrono::seconds growBackoff(std::chrono::seconds delay) {
  return delay < std::chrono::seconds(30) ? delay * 2 : delay;
}

std::string durationText(std::chrono::seconds d) {
  return std::to_string(d.count()) + "s";
}

std::string handshakeMessage(std::string_view deviceID, std::string_view deviceName,
                             std::string_view token) {
  json::Writer w;
  w.beginObject()
      .field("device_id", deviceID)
      .field("device_name", deviceName)
      .field("platform", kOperatingSystem)
      .field("token", token)
      .field("type", "agent_handshake")
      .endObject();
  return w.take() + "\n";
}

std::string pongMessage() {
  return "{\"type\":\"pong\"}\n";
}

std::string errorMessage(std::string_view detail) {
  json::Writer w;
  w.beginObject().field("detail", detail).field("type", "error").endObject();
  return w.take() + "\n";
}

std::string heartbeatMessage(std::size_t activeAgents) {
  json::Writer w;
  w.beginObject()
      .field("active_agents", static_cast<unsigned long long>(activeAgents))
      .field("type", "heartbeat")
      .endObject();
  return w.take() + "\n";
}

std::string_view cutAtCharacter(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // Back over continuation bytes to the start of the sequence the limit falls in.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::string sessionListMessage(const std::vector<SessionInfo>& sessions,
                               const std::vector<PendingApprovalOf>& approvals) {
  json::Writer w;
  w.beginObject();
  if (!approvals.empty()) {
    w.key("approvals").beginObject();
    std::size_t spent = 0;
    for (const auto& [id, record] : approvals) {
      ApprovalRecord shown = record;
      shown.tool = std::string(cutAtCharacter(record.tool, kRelayApprovalSummaryLimit));
      shown.summary = std::string(cutAtCharacter(record.summary, kRelayApprovalSummaryLimit));
      shown.detail = std::string(cutAtCharacter(record.detail, kRelayApprovalDetailLimit));
      const std::size_t cost = shown.tool.size() + shown.summary.size() + shown.detail.size();
      if (spent + cost > kRelayApprovalBudget) break;
      spent += cost;
      w.key(id);
      shown.writeJson(w);
    }
    w.endObject();
  }
  w.key("sessions");
  if (sessions.empty()) {
    w.null();
  } else {
    w.beginArray();
    for (const auto& s : sessions) s.writeJson(w);
    w.endArray();
  }
  w.field("type", "session_list_response").endObject();
  return w.take() + "\n";
}

// Text that does not parse, a value that is not an object and a reader error all give an answer
// with every member empty. A partly filled answer is dropped, and the caller sees the failure only
// as empty strings.
HandshakeAnswer decodeHandshakeAnswer(std::string_view message) {
  HandshakeAnswer answer;
  json::DecodeError err;
  auto v = json::parseFirst(message, err);
  if (!v || !v->is_object()) return {};
  json::ObjectReader r(*v, "handshakeAnswer");
  r.get("type", answer.type).get("status", answer.status).get("device_id", answer.deviceID);
  if (!r.ok()) return {};
  return answer;
}

namespace {

// "cols"/"rows": a number above zero gives its integer part, anything else the default; the
// result is clamped. Huge numbers are clamped before they are converted.
std::uint16_t dimension(const boost::json::object& obj, std::string_view key, int fallback, int low,
                        int high) {
  double value = 0;
  bool number = false;
  if (const auto* v = obj.if_contains(key)) {
    // The parser stores a number in one of three kinds: double for a fraction or exponent, int64
    // for whole numbers that fit, uint64 for larger ones. Any other JSON type leaves `number`
    // false and so the fallback in place.
    if (v->is_double()) {
      value = v->get_double();
      number = true;
    } else if (v->is_int64()) {
      value = static_cast<double>(v->get_int64());
      number = true;
    } else if (v->is_uint64()) {
      value = static_cast<double>(v->get_uint64());
      number = true;
    }
  }
  int n = fallback;
  // The comparison with `high` comes before the cast because converting a double outside the range
  // of int is undefined. So 120.9 gives 120, 1e300 gives `high`, and 0.5 counts as above zero,
  // truncates to 0 and is raised to `low` below.
  if (number && value > 0) n = value >= high ? high : static_cast<int>(std::trunc(value));
  if (n < low) n = low;
  if (n > high) n = high;
  return static_cast<std::uint16_t>(n);
}

// Null stands for both a missing member and one that is not a string. The pointer refers into
// `obj` and is valid only as long as the parsed value lives.
const boost::json::string* stringMember(const boost::json::object& obj, std::string_view key) {
  const auto* v = obj.if_contains(key);
  return v && v->is_string() ? &v->get_string() : nullptr;
}

}  // namespace

BrokerCommand interpretBrokerMessage(std::string_view message) {
  using Kind = BrokerCommand::Kind;
  BrokerCommand cmd;
  if (message.empty()) return cmd;
  // Set before the checks, so each early return below hands the message on as terminal input. An
  // object whose type is missing, not a string or unknown matches no branch and ends as Raw too.
  cmd.kind = Kind::Raw;
  // This spares ordinary typing the JSON parser. It looks at the exact first and last byte: an
  // object followed by a newline is Raw, although it would parse.
  if (message.front() != '{' || message.back() != '}') return cmd;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(message, ec);
  if (ec || !v.is_object()) return cmd;
  const auto& obj = v.get_object();
  std::string_view type;
  if (const auto* t = stringMember(obj, "type")) type = *t;

  if (type == "ping") {
    cmd.kind = Kind::Ping;
  } else if (type == "resize" || type == "terminal_resize") {
    cmd.kind = Kind::Resize;
    cmd.cols = dimension(obj, "cols", 80, pty::kMinCols, pty::kMaxCols);
    cmd.rows = dimension(obj, "rows", 24, pty::kMinRows, pty::kMaxRows);
  } else if (type == "select_session") {
    // Ignore comes first in this and the next two branches: a known command with a missing or
    // mistyped member then does nothing, where Raw would type its JSON into the terminal.
    cmd.kind = Kind::Ignore;
    if (const auto* id = stringMember(obj, "session_id")) {
      cmd.kind = Kind::Select;
      cmd.sessionID = std::string(*id);
    }
  } else if (type == "terminal_input") {
    cmd.kind = Kind::Ignore;
    if (const auto* data = stringMember(obj, "data")) {
      cmd.kind = Kind::Input;
      // The limit counts bytes after JSON escapes are resolved, so an escaped newline counts as
      // one.
      cmd.data = std::string(data->subview().substr(0, kControlMessageLimit));
    }
  } else if (type == "approval_action") {
    cmd.kind = Kind::Ignore;
    if (const auto* action = stringMember(obj, "action")) {
      if (*action == "approve") cmd.kind = Kind::Approve;
      if (*action == "reject") cmd.kind = Kind::Reject;
    }
  } else if (type == "request_session_list") {
    cmd.kind = Kind::SessionList;
  }
  return cmd;
}

}  // namespace tl::relay
