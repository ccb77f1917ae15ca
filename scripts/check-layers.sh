#!/usr/bin/env bash
# Fails when a source file includes a folder above its own. The folders, lowest first; folders on
# the same line are peers and never include each other:
#   platform  what each operating system does its own way (process table, exit notices, openers)
#   core      config.env, HTTP client, JSON, log, files, processes, text
#   models    the shared records and their JSON form
#   pty server  sessions and their screens | the HTTP/WebSocket server
#   features broker  the daemon's features, each with its routes | the relay broker's own parts
#   relay     the relay client and its routes
#   app       the composition of the daemon
#   cli       the command line
set -euo pipefail
cd "$(dirname "$0")/../src"

rank() {
  case "$1" in
    platform) echo 0 ;;
    core) echo 1 ;;
    models) echo 2 ;;
    pty | server) echo 3 ;;
    features | broker) echo 4 ;;
    relay) echo 5 ;;
    app) echo 6 ;;
    cli) echo 7 ;;
    *) echo 99 ;;
  esac
}

bad=0
while IFS=: read -r file _ include; do
  from=${file%%/*}
  to=$(sed -E 's/^#include "([a-z_]+)\/.*/\1/' <<<"$include")
  [[ "$from" == "$to" ]] && continue
  if (($(rank "$to") >= $(rank "$from"))); then
    echo "src/$file includes $to/, which is not below $from/" >&2
    bad=1
  fi
done < <(grep -rnE '^#include "[a-z_]+/' --include='*.h' --include='*.cpp' platform core models pty server features broker relay app cli)
((bad == 0)) && echo "layers: every include goes down"
exit "$bad"
