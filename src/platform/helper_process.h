// Starting one of the daemon's own helper processes (a session holder, an agent guard): the same
// executable, talking to its parent over one socket and inheriting nothing else.
#pragma once

#include <sys/types.h>

#include <initializer_list>

namespace tl::platform {

// Starts `path` with `argv` and `envp` (both null-terminated), `channel` as its standard input and
// /dev/null as its output and error. No signal is blocked in it and `defaultSignals` are at their
// default action, whatever the calling thread had; no other descriptor of ours is inherited.
// 0 with `*pid` set, or the error number.
int spawnHelper(const char* path, char* const argv[], char* const envp[], int channel,
                std::initializer_list<int> defaultSignals, pid_t* pid);

}  // namespace tl::platform
