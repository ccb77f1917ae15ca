#include "features/gemini_home.h"

#include <boost/json.hpp>
#include <filesystem>
#include <system_error>

#include "core/fs.h"

namespace tl {
namespace {

namespace bj = boost::json;
namespace fs = std::filesystem;

constexpr std::string_view kGeminiDir = ".gemini";
constexpr std::string_view kSettingsFile = "settings.json";

// A link in `to` for each entry of `from`, but `except` and whatever holds `to` itself (the
// daemon's state folder, when it lies in the user's home). A folder that is not there has
// nothing to link.
std::optional<std::string> linkEntries(const fs::path& from, const fs::path& to,
                                       std::string_view except) {
  std::error_code ec;
  fs::directory_iterator it(from, ec);
  if (ec)
    return ec == std::errc::no_such_file_or_directory ? std::nullopt : std::optional(ec.message());
  const std::string inside = to.lexically_normal().string() + "/";
  for (const auto& entry : it) {
    const fs::path name = entry.path().filename();
    if (name == except) continue;
    const std::string target = entry.path().lexically_normal().string();
    if (inside.starts_with(target + "/")) continue;
    fs::create_symlink(entry.path(), to / name, ec);
    if (ec) return "cannot link " + (to / name).string() + ": " + ec.message();
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> settingsWithHooks(std::string_view userSettings,
                                             std::string_view hooksSettings) {
  // The CLI strips comments and then reads strict JSON: trailing commas are an error to it.
  bj::parse_options options;
  options.allow_comments = true;
  boost::system::error_code ec;
  bj::value user = bj::parse(userSettings, ec, {}, options);
  if (ec || !user.is_object()) return std::nullopt;
  bj::value ours = bj::parse(hooksSettings, ec);
  if (ec || !ours.is_object()) return std::nullopt;
  bj::object& settings = user.get_object();
  bj::value& hooks = settings["hooks"];
  if (!hooks.is_object()) hooks = bj::object();
  if (const auto* add = ours.get_object().if_contains("hooks"); add && add->is_object()) {
    for (const auto& [event, groups] : add->get_object()) {
      bj::value& list = hooks.get_object()[event];
      if (!list.is_array()) list = bj::array();
      if (!groups.is_array()) continue;
      for (const auto& group : groups.get_array()) list.get_array().push_back(group);
    }
  }
  return bj::serialize(user);
}

std::optional<std::string> layerGeminiHome(const std::string& userHome,
                                           const std::string& sessionHome,
                                           std::string_view hooksSettings) {
  const fs::path user(userHome);
  const fs::path session(sessionHome);
  const fs::path userGemini = user / kGeminiDir;
  const fs::path sessionGemini = session / kGeminiDir;
  makeDirs(sessionGemini.string(), 0700);
  std::error_code ec;
  if (!fs::is_directory(sessionGemini, ec)) return "cannot make " + sessionGemini.string();
  if (auto err = linkEntries(user, session, kGeminiDir)) return err;
  if (auto err = linkEntries(userGemini, sessionGemini, kSettingsFile)) return err;

  const fs::path userSettings = userGemini / kSettingsFile;
  std::string text = "{}";
  if (fs::exists(userSettings, ec)) {
    auto read = readFile(userSettings.string());
    if (!read) return "cannot read " + userSettings.string();
    text = std::move(*read);
  }
  auto merged = settingsWithHooks(text, hooksSettings);
  if (!merged) return userSettings.string() + " is not a JSON object";
  return atomicWriteFile((sessionGemini / kSettingsFile).string(), *merged, 0600);
}

}  // namespace tl
