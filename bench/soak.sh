#!/usr/bin/env bash
# Runs the soak program against an already built tree (make soak builds first), bounded in time,
# with every temporary folder under one of its own that is removed on every way out.
# Knobs: SOAK_SECONDS (default 600), SOAK_SESSIONS (50), SOAK_SOCKETS (200), TL_BUILD_DIR.
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${TL_BUILD_DIR:-$root/build}
case $build in /*) ;; *) build=$root/$build ;; esac

for exe in "$build/tide-loom" "$build/soak"; do
  if [ ! -x "$exe" ]; then
    echo "soak: $exe is missing; run 'make build' (or set TL_BUILD_DIR)" >&2
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tl-soak.XXXXXX")
child=
interrupted=
trap 'rm -rf "$work"' EXIT
# `timeout` keeps the run out of the terminal's process group: a signal reaches it from here,
# once, and the run then stops its load and cleans up (bounded by timeout's own limits).
on_signal() {
  interrupted=1
  if [ -n "$child" ]; then kill -TERM "$child" 2>/dev/null; fi
}
trap on_signal INT TERM HUP

export TMPDIR=$work
export TL_BINARY=$build/tide-loom
seconds=${SOAK_SECONDS:-600}
case $seconds in '' | *[!0-9]*) echo "soak: SOAK_SECONDS must be a number" >&2; exit 2 ;; esac

# The run itself plus set-up, settling and the final checks; a hung run is killed.
timeout --kill-after=10 $((seconds + 240)) "$build/soak" &
child=$!
while :; do
  wait "$child"
  rc=$?
  kill -0 "$child" 2>/dev/null || break  # wait returned for a signal: the run is still ending
done
child=
if [ -n "$interrupted" ]; then exit 130; fi
exit "$rc"
