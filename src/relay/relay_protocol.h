// The relay's wire protocol without any I/O: the broker's WebSocket URL, the back-off schedule,
// the messages the daemon sends, and the interpretation of what the broker sends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/approval.h"
#include "models/session_info.h"

namespace tl::relay {

// Input typed into a session from one broker message (its "data", or the raw message) is cut to
// this many bytes. The message itself is interpreted whole.
inline constexpr std::size_t kControlMessageLimit = 65536;
// A larger message breaks the connection (the WebSocket library refuses it with 1009).
inline constexpr std::size_t kWireMessageLimit = 4 * 1024 * 1024;

// https:// -> wss://, http:// -> ws://, ws:// and wss:// as they are, anything else gets
// "wss://" in front (prefixes case-sensitive); trailing "/" dropped, "/ws/relay/agent" appended.
std::string relayWebSocketURL(std::string_view brokerURL);

// The next back-off delay: doubled while below 30 s, else unchanged (2, 4, 8, 16, 32, 32...).
std::chrono::seconds growBackoff(std::chrono::seconds delay);
// Go's form of a duration of whole seconds: "2s", "32s".
std::string durationText(std::chrono::seconds d);

// The daemon's messages, each JSON text followed by a newline.
std::string handshakeMessage(std::string_view deviceID, std::string_view deviceName,
                             std::string_view token);
std::string pongMessage();
// {"detail":…,"type":"error"}: a request the daemon refused, as the phone shows it.
std::string errorMessage(std::string_view detail);
std::string heartbeatMessage(std::size_t activeAgents);

// What the phone is shown of a pending approval: the tool, summary and detail are cut (at a
// character's boundary) to these many bytes, and one list carries at most kRelayApprovalBudget
// bytes of such text; sessions past it go without, and the phone shows their state alone.
inline constexpr std::size_t kRelayApprovalSummaryLimit = 1024;
inline constexpr std::size_t kRelayApprovalDetailLimit = 4096;
inline constexpr std::size_t kRelayApprovalBudget = 256 * 1024;

struct PendingApprovalOf {
  std::string sessionID;
  ApprovalRecord approval;
};
// {"approvals":{id:{"tool","summary","detail","source","since"}},"sessions":[…],"type":…}: the
// records the session's approval route serves, cut as above; "approvals" only when one is given.
std::string sessionListMessage(const std::vector<SessionInfo>& sessions,
                               const std::vector<PendingApprovalOf>& approvals = {});
// `text` cut to at most `limit` bytes, never inside a UTF-8 sequence.
std::string_view cutAtCharacter(std::string_view text, std::size_t limit);

// The broker's answer to the handshake; members that do not decode stay empty.
struct HandshakeAnswer {
  std::string type;
  std::string status;
  std::string deviceID;
};
HandshakeAnswer decodeHandshakeAnswer(std::string_view message);

// What one message from the broker asks for.
struct BrokerCommand {
  enum class Kind {
    Ignore,       // empty message, or a known control message that does nothing here
    Ping,         // answer with a pong
    Resize,       // cols x rows, already defaulted and clamped
    Select,       // attach to sessionID
    Input,        // type `data` into the attached session
    Approve,      // approve what the attached session asks, if anything
    Reject,       // deny it
    SessionList,  // answer with the session list
    Raw,          // the message itself is terminal input
  };
  Kind kind = Kind::Ignore;
  std::uint16_t cols = 0;
  std::uint16_t rows = 0;
  std::string sessionID;
  std::string data;  // Input: the text, at most kControlMessageLimit bytes
};

// Interprets a whole message. Only a message that begins with "{", ends with "}" and is one JSON
// object is a control message; everything else is Raw.
BrokerCommand interpretBrokerMessage(std::string_view message);

}  // namespace tl::relay
