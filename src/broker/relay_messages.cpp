/*
 * Parses and builds the JSON messages exchanged with agents and phones, keeping no state between
 * calls. Incoming text goes through one tolerant reader, in which bad JSON gives no object and a
 * missing or non-string member reads as empty, so a single comparison or emptiness test covers
 * each of those cases. Phone messages pass an allow-list and are written out again from the parsed
 * object; agent frames are only classified.
 */
#include "broker/relay_messages.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "core/json_writer.h"

namespace tl::broker {
namespace {

std::optional<boost::json::object> parseObject(std::string_view text) {
  boost::system::error_code ec;
  auto v = boost::json::parse(text, ec);
  // Valid JSON that is an array, number or string is refused as well, so callers can look up
  // members without checking the kind.
  if (ec || !v.is_object()) return std::nullopt;
  return std::move(v.as_object());
}

std::string stringMember(const boost::json::object& o, std::string_view name) {
  auto it = o.find(name);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string())
                                                  : std::string();
}

}  // namespace

std::optional<AgentHandshake> readAgentHandshake(std::string_view message) {
  auto o = parseObject(message);
  if (!o || stringMember(*o, "type") != "agent_handshake") return std::nullopt;
  AgentHandshake h{stringMember(*o, "device_id"), stringMember(*o, "token"),
                   stringMember(*o, "device_name")};
  // The ID and token are required, while the device name may be empty. The token is only read
  // here, not checked.
  if (h.deviceId.empty() || h.token.empty()) return std::nullopt;
  return h;
}

std::string handshakeOkMessage(std::string_view deviceId) {
  json::Writer w;
  w.beginObject()
      .field("device_id", deviceId)
      .field("status", "ok")
      .field("type", "handshake_ok")
      .endObject();
  return w.take() + "\n";
}

// Cheap tests on the ends of the frame come first, so most terminal output is never parsed. The
// shortest frame to pass them is "{}" with its newline, three bytes.
bool isAgentControlMessage(std::string_view frame) {
  // The daemon writes each of its messages as a JSON object followed by a newline.
  if (frame.size() < 3 || frame.front() != '{' || frame.substr(frame.size() - 2) != "}\n") {
    return false;
  }
  auto o = parseObject(frame);
  if (!o) return false;
  auto type = stringMember(*o, "type");
  // Terminal output can itself be a line of JSON, so the shape is not enough: an object of another
  // type still counts as output.
  return type == "session_list_response" || type == "pong" || type == "heartbeat";
}

std::variant<std::string, PhoneRefusal> phoneMessageForAgent(std::string_view message) {
  // Measured in bytes before parsing, so an oversized message costs no parse; exactly 65536 bytes
  // is still accepted.
  if (message.size() > kMaxPhoneMessage) return PhoneRefusal{"message too large"};
  auto o = parseObject(message);
  if (!o) return PhoneRefusal{"not a JSON object"};
  static constexpr std::string_view kForwarded[] = {"request_session_list",
                                                    "select_session",
                                                    "terminal_input",
                                                    "resize",
                                                    "terminal_resize",
                                                    "approval_action",
                                                    "ping"};
  const std::string type = stringMember(*o, "type");
  for (auto allowed : kForwarded) {
    // Serialising the object that was checked means the agent reads the same type as was compared
    // here, whatever spacing or repeated keys the phone sent.
    if (type == allowed) return boost::json::serialize(*o);
  }
  return PhoneRefusal{"unknown message type"};
}

std::string phoneErrorMessage(std::string_view detail) {
  json::Writer w;
  w.beginObject().field("detail", detail).field("type", "error").endObject();
  return w.take();
}

}  // namespace tl::broker
