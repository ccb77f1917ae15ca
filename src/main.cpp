// The tide-loom executable: the command line and, with "daemon", the server itself.
#include "cli/commands.h"

int main(int argc, char** argv) {
  return tl::cli::run(argc, argv);
}
