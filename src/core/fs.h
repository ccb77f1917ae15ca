// File-system helpers: the state directory, whole-file reads and atomic replacement.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tl {

// $HOME, or nullopt when it is unset or empty ("cannot be determined").
std::optional<std::string> homeDir();

// $HOME/.tide-loom, or the relative ".tide-loom" without a home directory.
std::string stateDir();
std::string stateFile(std::string_view name);

// mkdir -p: the folders it makes get `mode`, existing ones keep theirs; errors are left to
// whatever uses the folder next.
void makeDirs(const std::string& dir, unsigned mode);

std::optional<std::string> readFile(const std::string& path);

// Writes `content` to a temporary file beside `path` (mode `mode`), flushes it to stable storage
// and renames it over `path`; a reader sees the old or the new file, never half of one. The
// temporary file is removed on every failure. Returns an error text, or nullopt on success.
std::optional<std::string> atomicWriteFile(const std::string& path, std::string_view content,
                                           unsigned mode = 0600);

// The absolute path of the running executable, when the platform tells it.
std::optional<std::string> selfExecutable();

}  // namespace tl
