// The profiles of the programs the daemon knows. The screen signs were read from the screens of
// the CLI versions pinned in tests/agents, recorded as fixtures under tests/fixtures.
#include "pty/agent_profile.h"

#include <algorithm>
#include <array>

namespace tl::pty {
namespace {

using Words = std::string_view;

// Rate-limit words every program may print; the agents add their own.
constexpr std::array<Words, 6> kCommonRateLimit = {
    "rate limit",      "usage limit reached",        "quota exceeded", "429 too many requests",
    "status code 429", "exceeded your current quota"};

// Claude Code draws its input box with "? for shortcuts" below it, or its hint to send a failed
// message again; a failed request stays in the transcript as "API Error: … (429)".
constexpr std::array<Words, 2> kClaudeReady = {"? for shortcuts", "Resend your message"};
constexpr std::array<Words, 8> kClaudeRateLimit = {"rate limit",
                                                   "usage limit reached",
                                                   "quota exceeded",
                                                   "429 too many requests",
                                                   "(429)",
                                                   "429 number of request",
                                                   "exceeded your current quota",
                                                   "overloaded"};
constexpr std::array<Words, 2> kClaudeGaveUp = {"api error:", "request rejected"};
// The user's prompts stay in the transcript behind the input box's marker.
constexpr std::array<Words, 2> kChevronTurns = {"❯ ", "> "};
constexpr std::array<Words, 0> kNoWords = {};
constexpr std::array<Words, 1> kInterruptHint = {"esc to interrupt"};
constexpr std::array<Words, 2> kGeminiBusy = {"esc to cancel", "esc to interrupt"};
constexpr std::array<Words, 0> kNoEnv = {};
constexpr std::array<Words, 2> kClaudeEnvPrefixes = {"ANTHROPIC_", "CLAUDE_"};

// Codex CLI: its composer's placeholder and the hints below it; its own prompts behind "›".
constexpr std::array<Words, 2> kCodexReady = {"Ask Codex to do anything", "? for shortcuts"};
constexpr std::array<Words, 9> kCodexRateLimit = {"rate limit",
                                                  "usage limit",
                                                  "quota exceeded",
                                                  "429 too many requests",
                                                  "status 429",
                                                  "status code 429",
                                                  "exceeded your current quota",
                                                  "too many requests",
                                                  "retry limit"};
constexpr std::array<Words, 3> kCodexGaveUp = {"stream error", "error:", "exceeded retry limit"};
constexpr std::array<Words, 1> kCodexTurns = {"› "};
constexpr std::array<Words, 2> kCodexEnvPrefixes = {"OPENAI_", "CODEX_"};

// Gemini CLI: "Type your message" sits in its empty input box.
constexpr std::array<Words, 1> kGeminiReady = {"type your message"};
// A 429 it gave up on shows the API's own words: "[API Error: Resource has been exhausted (e.g.
// check quota)."
constexpr std::array<Words, 9> kGeminiRateLimit = {
    "rate limit",         "quota exceeded",     "429",
    "resource_exhausted", "resource exhausted", "resource has been exhausted",
    "too many requests",  "usage limit",        "exceeded your current quota"};
constexpr std::array<Words, 2> kGeminiGaveUp = {"api error", "error:"};
// Its prompts stay in the transcript one column in, as " > say hi"; its input line below the
// last rule looks the same.
constexpr std::array<Words, 1> kGeminiTurns = {" > "};
constexpr std::array<Words, 5> kGeminiEnv = {"GEMINI_API_KEY", "GOOGLE_GEMINI_BASE_URL",
                                             "GOOGLE_API_KEY", "GOOGLE_CLOUD_PROJECT",
                                             "GOOGLE_GENAI_USE_VERTEXAI"};
constexpr std::array<Words, 1> kGeminiEnvPrefixes = {"GEMINI_"};

const AgentProfile kClaude{
    .name = "claude",
    .channel = HookChannel::Claude,
    .fullScreen = true,
    .readySigns = kClaudeReady,
    .prompts = PromptShapes::Menus,
    // A paste and its Enter in one write are submitted.
    .separateEnter = false,
    .rateLimitSigns = kClaudeRateLimit,
    .gaveUpSigns = kClaudeGaveUp,
    .busySigns = kInterruptHint,
    .turnMarkers = kChevronTurns,
    .envKeys = kNoEnv,
    .envPrefixes = kClaudeEnvPrefixes,
};

const AgentProfile kCodex{
    .name = "codex",
    .channel = HookChannel::Codex,
    .fullScreen = true,
    .readySigns = kCodexReady,
    .prompts = PromptShapes::Menus,
    .separateEnter = true,
    .rateLimitSigns = kCodexRateLimit,
    .gaveUpSigns = kCodexGaveUp,
    .busySigns = kInterruptHint,
    .turnMarkers = kCodexTurns,
    .envKeys = kNoEnv,
    .envPrefixes = kCodexEnvPrefixes,
};

const AgentProfile kGemini{
    .name = "gemini",
    .channel = HookChannel::Gemini,
    .fullScreen = true,
    .readySigns = kGeminiReady,
    .prompts = PromptShapes::Menus,
    .separateEnter = true,
    .rateLimitSigns = kGeminiRateLimit,
    .gaveUpSigns = kGeminiGaveUp,
    .busySigns = kGeminiBusy,
    .turnMarkers = kGeminiTurns,
    .envKeys = kGeminiEnv,
    .envPrefixes = kGeminiEnvPrefixes,
};

// The Antigravity CLI has no channel the daemon can use: its screen is all there is.
const AgentProfile kAgy{
    .name = "agy",
    .fullScreen = true,
    .readySigns = kNoWords,
    .prompts = PromptShapes::MenusAndLines,
    .separateEnter = true,
    .rateLimitSigns = kCommonRateLimit,
    .gaveUpSigns = kNoWords,
    .busySigns = kNoWords,
    .turnMarkers = kChevronTurns,
};

// Shells and interpreters ask on the cursor's line and read a typed line at once.
const AgentProfile kLinePrompt{
    .name = "line-prompt",
    .readySigns = kNoWords,
    .prompts = PromptShapes::MenusAndLines,
    .rateLimitSigns = kCommonRateLimit,
    .gaveUpSigns = kNoWords,
    .busySigns = kNoWords,
    .turnMarkers = kNoWords,
};

// A program the user allowed by name: drawn like an agent until it shows otherwise.
const AgentProfile kDefault{
    .name = "default",
    .fullScreen = true,
    .readySigns = kNoWords,
    .prompts = PromptShapes::MenusAndLines,
    .separateEnter = true,
    .rateLimitSigns = kCommonRateLimit,
    .gaveUpSigns = kNoWords,
    .busySigns = kNoWords,
    .turnMarkers = kNoWords,
};

constexpr std::array<Words, 9> kBuiltIn = {"agy", "claude", "codex",   "gemini", "bash",
                                           "sh",  "python", "python3", "git"};

}  // namespace

const AgentProfile& profileFor(std::string_view command) {
  const auto slash = command.rfind('/');
  const auto name = slash == std::string_view::npos ? command : command.substr(slash + 1);
  if (name == "claude") return kClaude;
  if (name == "codex") return kCodex;
  if (name == "gemini") return kGemini;
  if (name == "agy") return kAgy;
  for (Words line : {"bash", "sh", "python", "python3", "git"}) {
    if (name == line) return kLinePrompt;
  }
  return kDefault;
}

std::span<const std::string_view> builtInCommands() {
  return kBuiltIn;
}

}  // namespace tl::pty
