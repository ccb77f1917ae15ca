// Small text helpers shared across the daemon.
#pragma once

#include <string>
#include <string_view>

namespace tl {

// `s` without leading and trailing ASCII white space.
std::string_view trimView(std::string_view s);
std::string trimSpace(std::string_view s);
std::string toLower(std::string s);
// An environment variable's value, empty when it is not set.
std::string envValue(const char* name);
// The message of an errno value as the Go runtime words it: "address already in use".
std::string errnoText(int err);
// `s` safe inside HTML text and quoted attributes: & < > " ' as character references.
std::string escapeHtml(std::string_view s);

}  // namespace tl
