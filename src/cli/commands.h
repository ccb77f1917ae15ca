// The command line's entry: command dispatch, banner, help and version.
#pragma once

#include <string>

namespace tl::cli {

std::string banner();
std::string helpText();
std::string versionLine();

// Runs the command named by argv[1] and returns the process exit status.
int run(int argc, char** argv);

}  // namespace tl::cli
