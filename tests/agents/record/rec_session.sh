#!/bin/bash
# Records one fixture: the CLI in a 120x40 PTY against a fresh stand-in Messages API and HOME,
# inside a private network namespace (loopback only), so nothing can reach the real API.
# Usage (normally called by record_fixtures.sh): rec_session.sh NAME STEPS_JSON [CLI args...]
# Needs in the environment: WORK (scratch folder), OUTDIR, CLAUDE, VERSION.
# Optional: REC_TIMEOUT (seconds, default 60), EXTRA_ENV (more "--env K=V" for record.py).
# "__PORT__" and "__WD__" in STEPS_JSON become the stand-in's port and the CLI's work dir.
set -u
REC_TIMEOUT=${REC_TIMEOUT:-60}
if [ -z "${REC_IN_NETNS:-}" ]; then
  # The outer timeout is a backstop; record.py already ends the CLI after REC_TIMEOUT.
  exec env REC_IN_NETNS=1 timeout -k 5 $((REC_TIMEOUT + 30)) unshare -n "$0" "$@"
fi
ip link set lo up
HERE=$(cd "$(dirname "$0")" && pwd -P)
ROOT=$(cd "$HERE/../../.." && pwd -P)
NAME=$1; STEPS=$2; shift 2
# A made-up key of the real shape; the stand-in accepts anything.
KEY=sk-ant-api03-fakefakefakefakefakefake-0123456789abcdefghijKLMNOPQRST-AA

# The stand-in lives a little longer than the recording and is stopped on any exit.
PORTFILE=$WORK/$NAME.port
MOCK_TTL=$((REC_TIMEOUT + 60)) timeout -k 5 $((REC_TIMEOUT + 60)) \
  node "$ROOT/tests/agents/messages_api.mjs" --log "$WORK/$NAME.api.log" > "$PORTFILE" 2>/dev/null &
MOCK_PID=$!
trap 'kill $MOCK_PID 2>/dev/null; wait $MOCK_PID 2>/dev/null' EXIT
for _ in $(seq 100); do grep -q PORT "$PORTFILE" 2>/dev/null && break; sleep 0.1; done
PORT=$(awk '/PORT/{print $2}' "$PORTFILE")
if [ -z "$PORT" ]; then echo "the stand-in API did not start" >&2; exit 1; fi

H=$WORK/home-$NAME
WD=$WORK/wd-$NAME
rm -rf "$H" "$WD"; mkdir -p "$H" "$WD"
"$HERE/setup_home.sh" "$H" "$KEY" "$WD" "$VERSION"
STEPS=${STEPS//__PORT__/$PORT}; STEPS=${STEPS//__WD__/$WD}

# Telemetry, updates and error reports off: the only traffic left is the Messages API.
# shellcheck disable=SC2086  # EXTRA_ENV is a list of words on purpose
python3 "$HERE/record.py" run --out "$WORK/$NAME.bin" --timeout "$REC_TIMEOUT" \
  --cols 120 --rows 40 --print-screens --cwd "$WD" \
  --env HOME="$H" --env ANTHROPIC_BASE_URL="http://127.0.0.1:$PORT" --env ANTHROPIC_API_KEY="$KEY" \
  --env DISABLE_TELEMETRY=1 --env CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 \
  --env DISABLE_AUTOUPDATER=1 --env DISABLE_ERROR_REPORTING=1 \
  --env CLAUDE_CODE_DISABLE_OFFICIAL_MARKETPLACE_AUTOINSTALL=1 --env TERM=xterm-256color \
  ${EXTRA_ENV:-} --steps "$STEPS" -- "$CLAUDE" "$@" || exit 1

# Only a recording whose every wait was met replaces the fixture; a timed-out wait means the
# CLI showed something the steps did not expect.
TIMEOUTS=$(grep -c '"mark": "TIMEOUT' "$WORK/$NAME.bin.jsonl")
ENDED=$(grep -o '"exit_code": [^,]*, "signal": [^}]*' "$WORK/$NAME.bin.jsonl" | tail -1)
echo "$NAME: $(stat -c %s "$WORK/$NAME.bin") bytes, $ENDED, $TIMEOUTS wait(s) timed out"
[ "$TIMEOUTS" -eq 0 ] || exit 2
mkdir -p "$OUTDIR"
mv "$WORK/$NAME.bin" "$WORK/$NAME.bin.jsonl" "$OUTDIR/"
