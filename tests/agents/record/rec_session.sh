#!/bin/bash
# Records one fixture: an agent CLI in a PTY (120x40 unless REC_COLS/REC_ROWS say otherwise) against a fresh stand-in of its vendor's API
# and a fresh HOME, inside a private network namespace (loopback only), so nothing can reach the
# real API.
# Usage (normally called by record_fixtures.sh): rec_session.sh NAME STEPS_JSON [CLI args...]
# Needs in the environment: AGENT (claude, codex or gemini), CLI (its binary), WORK (scratch
# folder), OUTDIR, VERSION.
# Optional: REC_TIMEOUT (seconds, default 60), REC_COLS and REC_ROWS (the terminal's size), EXTRA_ENV (more "--env K=V" for record.py),
# SESSION_SETTINGS (a file: Claude's --settings, Gemini's system settings, Codex's extra -c args,
# one per line), REC_ANSWER_QUERIES=1 (answer terminal queries as xterm would).
# "__PORT__", "__WD__" and "__HOME__" in STEPS_JSON become the stand-in's port, the CLI's work
# dir and its HOME.
set -u
REC_TIMEOUT=${REC_TIMEOUT:-60}
if [ -z "${REC_IN_NETNS:-}" ]; then
  # The outer timeout is a backstop; record.py already ends the CLI after REC_TIMEOUT.
  exec env REC_IN_NETNS=1 timeout -k 5 $((REC_TIMEOUT + 30)) unshare -n "$0" "$@"
fi
ip link set lo up
HERE=$(cd "$(dirname "$0")" && pwd -P)
AGENTS_DIR=$(cd "$HERE/.." && pwd -P)
NAME=$1; STEPS=$2; shift 2

case $AGENT in
  claude) STAND_IN=messages_api.mjs ;;
  codex) STAND_IN=responses_api.mjs ;;
  gemini) STAND_IN=gemini_api.mjs ;;
  *) echo "unknown AGENT $AGENT" >&2; exit 64 ;;
esac

# The stand-in lives a little longer than the recording and is stopped on any exit.
PORTFILE=$WORK/$NAME.port
MOCK_TTL=$((REC_TIMEOUT + 60)) timeout -k 5 $((REC_TIMEOUT + 60)) \
  node "$AGENTS_DIR/$STAND_IN" --log "$WORK/$NAME.api.log" > "$PORTFILE" 2>/dev/null &
MOCK_PID=$!
trap 'kill $MOCK_PID 2>/dev/null; wait $MOCK_PID 2>/dev/null' EXIT
for _ in $(seq 100); do grep -q PORT "$PORTFILE" 2>/dev/null && break; sleep 0.1; done
PORT=$(awk '/PORT/{print $2}' "$PORTFILE")
if [ -z "$PORT" ]; then echo "the stand-in API did not start" >&2; exit 1; fi

H=$WORK/home-$NAME
WD=$WORK/wd-$NAME
rm -rf "$H" "$WD"; mkdir -p "$H" "$WD"
ARGS=()
case $AGENT in
  claude)
    # A made-up key of the real shape; the stand-in accepts anything.
    KEY=sk-ant-api03-fakefakefakefakefakefake-0123456789abcdefghijKLMNOPQRST-AA
    "$HERE/setup_home.sh" "$H" "$KEY" "$WD" "$VERSION"
    # Telemetry, updates and error reports off: the only traffic left is the Messages API.
    ENVS=(--env ANTHROPIC_BASE_URL="http://127.0.0.1:$PORT" --env ANTHROPIC_API_KEY="$KEY"
          --env DISABLE_TELEMETRY=1 --env CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1
          --env DISABLE_AUTOUPDATER=1 --env DISABLE_ERROR_REPORTING=1
          --env CLAUDE_CODE_DISABLE_OFFICIAL_MARKETPLACE_AUTOINSTALL=1)
    [ -n "${SESSION_SETTINGS:-}" ] && ARGS+=(--settings "$SESSION_SETTINGS")
    ;;
  codex)
    "$HERE/setup_codex_home.sh" "$H/.codex" "$WD" "$PORT"
    ENVS=(--env CODEX_HOME="$H/.codex" --env OPENAI_API_KEY=sk-stand-in-0123456789abcdef)
    # Without --no-daemon the CLI starts a background server that outlives it.
    ARGS+=(--no-daemon)
    if [ -n "${SESSION_SETTINGS:-}" ]; then
      while IFS= read -r line; do [ -n "$line" ] && ARGS+=(-c "$line"); done < "$SESSION_SETTINGS"
    fi
    ;;
  gemini)
    "$HERE/setup_gemini_home.sh" "$H" "$WD"
    ENVS=(--env GEMINI_API_KEY=AIzaSy-stand-in-0123456789abcdefghijklmn
          --env GOOGLE_GEMINI_BASE_URL="http://127.0.0.1:$PORT")
    [ -n "${SESSION_SETTINGS:-}" ] && ENVS+=(--env GEMINI_CLI_SYSTEM_SETTINGS_PATH="$SESSION_SETTINGS")
    ;;
esac
STEPS=${STEPS//__PORT__/$PORT}; STEPS=${STEPS//__WD__/$WD}; STEPS=${STEPS//__HOME__/$H}
ANSWER=()
[ -n "${REC_ANSWER_QUERIES:-}" ] && ANSWER=(--answer-queries)

# shellcheck disable=SC2086  # EXTRA_ENV is a list of words on purpose
python3 "$HERE/record.py" run --out "$WORK/$NAME.bin" --timeout "$REC_TIMEOUT" \
  --cols "${REC_COLS:-120}" --rows "${REC_ROWS:-40}" --print-screens --cwd "$WD" "${ANSWER[@]}" \
  --env HOME="$H" --env TERM=xterm-256color "${ENVS[@]}" \
  ${EXTRA_ENV:-} --steps "$STEPS" -- "$CLI" "${ARGS[@]}" "$@" || exit 1

# Only a recording whose every wait was met replaces the fixture; a timed-out wait means the
# CLI showed something the steps did not expect.
TIMEOUTS=$(grep -c '"mark": "TIMEOUT' "$WORK/$NAME.bin.jsonl")
ENDED=$(grep -o '"exit_code": [^,]*, "signal": [^}]*' "$WORK/$NAME.bin.jsonl" | tail -1)
echo "$NAME: $(stat -c %s "$WORK/$NAME.bin") bytes, $ENDED, $TIMEOUTS wait(s) timed out"
[ "$TIMEOUTS" -eq 0 ] || exit 2
mkdir -p "$OUTDIR"
mv "$WORK/$NAME.bin" "$WORK/$NAME.bin.jsonl" "$OUTDIR/"
