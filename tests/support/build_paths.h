// Where the build put the daemon and the relay broker under test. The path lives in one generated source file,
// not in a macro on every test's command line, so a fresh clone elsewhere still hits the
// compiler cache for everything else.
#pragma once

namespace tl::test {

extern const char* const kTideLoomBinary;
extern const char* const kTideLoomBrokerBinary;
// The source tree, for the tests' own scripts and the Cockpit's npm packages.
extern const char* const kSourceDir;

}  // namespace tl::test
