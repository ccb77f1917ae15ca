// The messages the broker passes between an agent (the daemon) and a phone, and the ones it
// writes itself. Pure, for table tests and fuzzing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tl::broker {

// A phone's message may be this long at most; the agent's frames up to the daemon's 4 MiB.
inline constexpr std::size_t kMaxPhoneMessage = 64 * 1024;
inline constexpr std::size_t kMaxAgentMessage = 4 * 1024 * 1024;

struct AgentHandshake {
  std::string deviceId;
  std::string token;
  std::string deviceName;
};

// The daemon's first message, {"type":"agent_handshake",...}; nullopt for anything else.
std::optional<AgentHandshake> readAgentHandshake(std::string_view message);
// {"device_id":…,"status":"ok","type":"handshake_ok"} and a newline.
std::string handshakeOkMessage(std::string_view deviceId);

// Whether an agent's text frame is one of its JSON messages (a session list, a pong, a
// heartbeat) rather than terminal output, which is passed on to phones as binary frames.
bool isAgentControlMessage(std::string_view frame);

// A phone's message checked and rewritten for the agent: one JSON object of a type the agent
// acts on, serialised anew (so it starts with "{" and ends with "}" as the agent requires). Or
// the error to tell the phone.
struct PhoneRefusal {
  std::string detail;
};
std::variant<std::string, PhoneRefusal> phoneMessageForAgent(std::string_view message);

// {"detail":…,"type":"error"}: what a phone is told when its message went nowhere.
std::string phoneErrorMessage(std::string_view detail);

}  // namespace tl::broker
