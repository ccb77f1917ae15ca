#!/bin/bash
# Re-records the byte streams of a pinned agent CLI that the screen classifier tests replay, into
# tests/fixtures/<package>-<version>/ (NAME.bin + NAME.bin.jsonl per fixture).
#
# Usage: record_fixtures.sh [--cli claude|codex|gemini] [--out DIR] [--bin CLI] [NAME...]
#   --cli   which CLI (default claude); its fixtures are listed in cases_<cli>.sh
#   --bin   another binary of that CLI (default: the one pinned in tests/agents/node_modules)
#   OUTDIR=DIR works too; no NAME = all. KEEP_WORK=1 keeps the scratch folder (HOMEs, work dirs,
#   the stand-in's request logs, the screens seen during each run) and prints where it is.
# Run as root: each recording gets a private network namespace (unshare -n). A few minutes per
# CLI, one recording at a time.
set -u
HERE=$(cd "$(dirname "$0")" && pwd -P)
ROOT=$(cd "$HERE/../../.." && pwd -P)
export AGENT=claude
OUTDIR=${OUTDIR:-}
BIN=
NAMES=()
while [ $# -gt 0 ]; do
  case $1 in
    --cli) AGENT=${2:?--cli needs claude, codex or gemini}; shift 2 ;;
    --cli=*) AGENT=${1#--cli=}; shift ;;
    --out) OUTDIR=${2:?--out needs a folder}; shift 2 ;;
    --out=*) OUTDIR=${1#--out=}; shift ;;
    --bin) BIN=${2:?--bin needs a path}; shift 2 ;;
    --bin=*) BIN=${1#--bin=}; shift ;;
    -h|--help) sed -n '2,11p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 64 ;;
    *) NAMES+=("$1"); shift ;;
  esac
done
case $AGENT in
  claude) PACKAGE=claude-code ;;
  codex) PACKAGE=codex ;;
  gemini) PACKAGE=gemini-cli ;;
  *) echo "unknown CLI $AGENT (claude, codex or gemini)" >&2; exit 64 ;;
esac
export CLI=${BIN:-$ROOT/tests/agents/node_modules/.bin/$AGENT}
# shellcheck source=/dev/null  # one of the cases_<cli>.sh beside this script
. "$HERE/cases_$AGENT.sh"
for N in "${NAMES[@]}"; do
  [[ " ${ALL[*]} " == *" $N "* ]] || { echo "unknown fixture $N (known: ${ALL[*]})" >&2; exit 64; }
done
[ -x "$CLI" ] || { echo "no CLI at $CLI: run npm install in tests/agents" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "run as root (unshare -n needs it)" >&2; exit 1; }

# Everything a run leaves behind goes here. The default mktemp template matters: the work dir's
# path is typed into prompts and shown on screen, so its length shapes the recorded screens.
# Codex refuses to make its helper links under /tmp, so its scratch folder lies in /var/tmp.
export WORK
if [ "$AGENT" = codex ]; then WORK=$(mktemp -d -p /var/tmp); else WORK=$(mktemp -d); fi
# Gemini skips a settings file below a folder others may write to (such as /tmp), so files a CLI
# checks that way go to PRIVATE, below the caller's HOME.
export PRIVATE
PRIVATE=$(mktemp -d -p "$HOME")
if [ -n "${KEEP_WORK:-}" ]; then
  trap 'echo "scratch folders kept: $WORK $PRIVATE"' EXIT
else
  trap 'rm -rf "$WORK" "$PRIVATE"' EXIT
fi

# The fixture folder is named after the CLI that actually runs, not the one package.json asks for.
export VERSION
VERSION=$(HOME=$WORK/version-home timeout 30 unshare -n "$CLI" --version 2>/dev/null | grep -oE '[0-9]+\.[0-9]+\.[0-9]+' | head -1)
[ -n "$VERSION" ] || { echo "could not read the CLI version" >&2; exit 1; }
export OUTDIR=${OUTDIR:-$ROOT/tests/fixtures/$PACKAGE-$VERSION}
mkdir -p "$OUTDIR" && OUTDIR=$(cd "$OUTDIR" && pwd -P)
echo "$AGENT $VERSION -> $OUTDIR"

FAILED=()
# rec NAME STEPS [CLI args...]: one recording; a failed one leaves the fixture as it was.
rec() {
  local n=$1; shift
  if "$HERE/rec_session.sh" "$n" "$@" > "$WORK/$n.out" 2>&1; then
    tail -1 "$WORK/$n.out"
  else
    FAILED+=("$n")
    grep -E "TIMEOUT|timed out|Error|error:|not start" "$WORK/$n.out" | tail -5
    echo "$n: FAILED, fixture left as it was"
  fi
}
# control JSON: a step that posts to the stand-in's /control
control() { printf '{"http":"POST","url":"http://127.0.0.1:__PORT__/control","json":%s}' "$1"; }

[ ${#NAMES[@]} -gt 0 ] || NAMES=("${ALL[@]}")
for N in "${NAMES[@]}"; do
  record_case "$N"
done
if [ ${#FAILED[@]} -gt 0 ]; then
  echo "failed: ${FAILED[*]} (KEEP_WORK=1 keeps what the CLI showed)" >&2
  exit 1
fi
