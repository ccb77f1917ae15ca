// A Gemini CLI home of a session's own. Gemini CLI keeps every user-level setting and all its
// state below one folder, GEMINI_CLI_HOME (the home folder by default), in its ".gemini"; its
// only per-process settings file, the system one, it reads only when root owns it and every
// folder above it. So a session gets its hooks from a home that layers the user's: each entry
// of the user's home and of its .gemini is a symbolic link to the user's own (credentials,
// trusted folders, history, "~/..." paths in settings all stay the user's), except
// .gemini/settings.json, which is the user's settings with the session's hooks added. Nothing
// of the user's is changed; what the CLI saves over a link (it replaces files by renaming)
// stays in the session's home and goes with it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tl {

// The user's Gemini settings (JSON with comments, as the CLI reads them) with the hooks of
// `hooksSettings` ({"hooks":{"<Event>":[groups]}}) added after the user's own for each event.
// nullopt when the user's settings are not a JSON object the CLI would read: it reports that
// itself, from the user's own file.
std::optional<std::string> settingsWithHooks(std::string_view userSettings,
                                             std::string_view hooksSettings);

// Makes `sessionHome` (0700) layer `userHome` as above. Returns an error text, or nullopt.
std::optional<std::string> layerGeminiHome(const std::string& userHome,
                                           const std::string& sessionHome,
                                           std::string_view hooksSettings);

}  // namespace tl
