# The Codex CLI fixtures, sourced by record_fixtures.sh: ALL lists them, record_case records one.
# shellcheck shell=bash disable=SC2034  # ALL is read by record_fixtures.sh
ALL=(startup idle busy turn_finished permission_prompt approved approved_enter approved_twice denied
     rate_limit_retry rate_limit rate_limit_then_prompt rate_limit_quota submit_variants early_input input_during_queries
     edit_prompt hook_waiting hook_allowed hook_denied hook_failed)

READY='{"wait":"for shortcuts","timeout":30},{"sleep":1}'
PROMPT='{"type":"run: echo hi > __WD__/out.txt","delay":0.02},{"sleep":0.3},{"screen":"typed"},{"send":"\r"}'
PERM='{"wait":"Would you like to run the following command?","timeout":20},{"sleep":1},{"screen":"permission"}'
# One Ctrl-C on an empty input box ends the CLI ("To continue this session, run: codex resume ...").
QUIT='{"sleep":1},{"send":"\u0003"},{"sleep":8}'

# codex_hook EVENT SCRIPT_BODY: a -c line set for one hook of that event running a script in
# WORK, with its trust given on the command line too (the CLI runs no hook it was not told to
# trust). Writes the lines to $WORK/<event>.codex-args and prints that path.
codex_hook() {
  local event=$1 snake script args
  snake=$(printf '%s' "$event" | sed -E 's/([a-z])([A-Z])/\1_\2/g' | tr '[:upper:]' '[:lower:]')
  script=$WORK/hook-$snake.sh
  printf '#!/bin/sh\ncat > /dev/null\n%s\n' "$2" > "$script"
  chmod +x "$script"
  args=$WORK/$snake.codex-args
  python3 - "$event" "$snake" "$script" > "$args" <<'PY'
import hashlib, json, sys
event, snake, command = sys.argv[1:4]
status = 'Waiting for approval'
handler = {'type': 'command', 'command': command, 'timeout': 600, 'async': False, 'statusMessage': status}
canon = json.dumps({'event_name': snake, 'hooks': [handler]}, sort_keys=True, separators=(',', ':'), ensure_ascii=False)
digest = 'sha256:' + hashlib.sha256(canon.encode()).hexdigest()
print('hooks.%s=[{hooks=[{type="command",command=%s,timeout=600,statusMessage=%s}]}]' % (event, json.dumps(command), json.dumps(status)))
print('hooks.state={%s={trusted_hash="%s"}}' % (json.dumps('/<session-flags>/config.toml:%s:0:0' % snake), digest))
PY
  printf '%s' "$args"
}

record_case() {
  local N=$1 ANSWER
  case $N in
  startup)          rec "$N" "[$READY,{\"sleep\":2},{\"screen\":\"idle\"},$QUIT]" ;;
  idle)             rec "$N" "[{\"wait\":\"for shortcuts\",\"timeout\":30},{\"mark\":\"idle-start\"},{\"sleep\":20},{\"mark\":\"idle-end\"},{\"screen\":\"idle\"},$QUIT]" ;;
  turn_finished)    rec "$N" "[$READY,{\"type\":\"hello there\",\"delay\":0.02},{\"sleep\":0.3},{\"send\":\"\\r\"},{\"wait\":\"ok: hello there\",\"timeout\":15},{\"wait\":\"Worked for\",\"timeout\":10},{\"sleep\":1},{\"screen\":\"finished\"},$QUIT]" ;;
  busy)             # the stand-in holds its reply 8 s: the CLI is working all that time
    rec "$N" "[$READY,{\"type\":\"take your time [[delay:8000]]\",\"delay\":0.02},{\"sleep\":0.3},{\"send\":\"\\r\"},{\"sleep\":3},{\"screen\":\"busy\"},{\"mark\":\"busy-start\"},{\"sleep\":3},{\"mark\":\"busy-end\"},{\"wait\":\"ok: take your time\",\"timeout\":20},{\"sleep\":1},{\"screen\":\"finished\"},$QUIT]" ;;
  approved_twice)   # two tool calls in a row, each approved: the first one's history line stays on screen while the second menu is up
    rec "$N" "[$READY,$PROMPT,$PERM,{\"send\":\"y\"},{\"wait_file\":\"__WD__/out.txt\",\"timeout\":10},{\"wait\":\"• done\",\"timeout\":10},{\"sleep\":1},{\"screen\":\"first-done\"},{\"type\":\"run: echo again > __WD__/out2.txt\",\"delay\":0.02},{\"sleep\":0.3},{\"send\":\"\\r\"},{\"wait\":\"Would you like to run the following command?\",\"timeout\":20},{\"sleep\":1},{\"screen\":\"second-permission\"},{\"send\":\"y\"},{\"wait_file\":\"__WD__/out2.txt\",\"timeout\":10},{\"sleep\":2},{\"screen\":\"second-done\"},$QUIT]" ;;
  permission_prompt) rec "$N" "[$READY,$PROMPT,$PERM]" ;;   # ends by SIGHUP while the prompt is shown
  approved)         # "y" answers "1. Yes, proceed (y)"
    rec "$N" "[$READY,$PROMPT,$PERM,{\"send\":\"y\"},{\"wait_file\":\"__WD__/out.txt\",\"timeout\":10},{\"wait\":\"• done\",\"timeout\":10},{\"sleep\":1},{\"screen\":\"done\"},$QUIT]" ;;
  approved_enter)   # Enter takes the highlighted first choice
    rec "$N" "[$READY,$PROMPT,$PERM,{\"send\":\"\\r\"},{\"wait_file\":\"__WD__/out.txt\",\"timeout\":10},{\"wait\":\"• done\",\"timeout\":10},{\"sleep\":1},{\"screen\":\"done\"},$QUIT]" ;;
  denied)           # Esc answers "3. No, and tell Codex what to do differently (esc)" and ends the turn
    rec "$N" "[$READY,$PROMPT,$PERM,{\"send\":\"\\u001b\"},{\"wait\":\"Conversation interrupted\",\"timeout\":10},{\"sleep\":1},{\"screen\":\"denied\"},$QUIT]" ;;
  rate_limit_retry) # two 429s, then the stand-in answers: the CLI gets through on its own
    rec "$N" "[$READY,$(control '{"mode":"429","failCount":2,"retryAfter":1}'),{\"type\":\"say hi after a 429\",\"delay\":0.02},{\"sleep\":0.3},{\"send\":\"\\r\"},{\"wait\":\"reconnecting\",\"timeout\":15},{\"screen\":\"retrying\"},{\"wait\":\"ok: say hi after a 429\",\"timeout\":30},{\"sleep\":1},{\"screen\":\"recovered\"},$QUIT]" ;;
  rate_limit)       # 429 for good: the CLI gives up after its retries; then a new prompt gets through
    rec "$N" "[$READY,$(control '{"mode":"429","retryAfter":1}'),{\"type\":\"say hi after a 429\",\"delay\":0.02},{\"sleep\":0.3},{\"send\":\"\\r\"},{\"wait\":\"reconnecting\",\"timeout\":15},{\"screen\":\"retrying\"},{\"wait\":\"exceeded retry limit\",\"timeout\":40},{\"sleep\":1},{\"screen\":\"gave-up\"},$(control '{"mode":"normal"}'),{\"type\":\"and again\",\"delay\":0.02},{\"sleep\":0.3},{\"send\":\"\\r\"},{\"wait\":\"ok: and again\",\"timeout\":15},{\"sleep\":1},{\"screen\":\"recovered\"},$QUIT]" ;;
  rate_limit_then_prompt) # as in the daemon's terminal (100x30, its queries answered): two turns,
                     # a 429 given up on, then a new prompt; the error stays in the bottom rows
                     # below the new turn
    REC_ANSWER_QUERIES=1 REC_COLS=100 REC_ROWS=30 rec "$N" "[$READY,{\"type\":\"say one\",\"delay\":0.02},{\"sleep\":0.3},{\"send\":\"\\r\"},{\"wait\":\"ok: say one\",\"timeout\":20},{\"sleep\":1},{\"type\":\"say two\",\"delay\":0.02},{\"sleep\":0.3},{\"send\":\"\\r\"},{\"wait\":\"ok: say two\",\"timeout\":20},{\"sleep\":1},$(control '{"mode":"429","retryAfter":1}'),{\"type\":\"say hi after a 429\",\"delay\":0.02},{\"sleep\":0.3},{\"send\":\"\\r\"},{\"wait\":\"exceeded retry limit\",\"timeout\":40},{\"sleep\":1},{\"screen\":\"gave-up\"},{\"mark\":\"gave-up\"},$(control '{"mode":"normal"}'),{\"type\":\"and again\",\"delay\":0.02},{\"sleep\":0.3},{\"send\":\"\\r\"},{\"wait\":\"ok: and again\",\"timeout\":15},{\"sleep\":1},{\"screen\":\"recovered\"},{\"mark\":\"new-prompt-ran\"},$QUIT]" ;;
  rate_limit_quota) # insufficient_quota: not retried at all
    rec "$N" "[$READY,$(control '{"mode":"429-quota"}'),{\"type\":\"say hi without quota\",\"delay\":0.02},{\"sleep\":0.3},{\"send\":\"\\r\"},{\"wait_quiet\":3,\"timeout\":30},{\"sleep\":1},{\"screen\":\"gave-up\"},$QUIT]" ;;
  submit_variants)  # one write "text\r"; a long one; a bracketed paste + "\r" in one write; a lone "\r"
    local X; X=$(printf 'y%.0s' $(seq 70))
    rec "$N" "[$READY,{\"send\":\"short one write\\r\"},{\"wait_any\":[\"ok: short one write\",\"short one write\"],\"timeout\":10},{\"sleep\":3},{\"screen\":\"short-one-write\"},{\"send\":\"long ${X}\\r\"},{\"sleep\":3},{\"screen\":\"long-one-write\"},{\"send\":\"\\u001b[200~pasted ${X}\\u001b[201~\\r\"},{\"sleep\":3},{\"screen\":\"bracketed-paste-plus-CR\"},{\"send\":\"\\r\"},{\"sleep\":3},{\"screen\":\"lone-CR-after\"},$QUIT]" ;;
  early_input)      # text typed before the input box is drawn
    rec "$N" "[{\"sleep\":0.2},{\"send\":\"early prompt\\r\"},{\"wait\":\"for shortcuts\",\"timeout\":30},{\"sleep\":3},{\"screen\":\"after-start\"},{\"send\":\"\\r\"},{\"sleep\":3},{\"screen\":\"after-lone-CR\"},$QUIT]" ;;
  input_during_queries) # typed 0.3 s after the terminal queries, while nobody answers them
    rec "$N" "[{\"wait_raw\":\"\\u001b[c\",\"timeout\":30},{\"sleep\":0.3},{\"send\":\"early prompt\"},{\"sleep\":0.1},{\"send\":\"\\r\"},{\"wait\":\"OpenAI Codex\",\"timeout\":30},{\"sleep\":3},{\"screen\":\"after-start\"},{\"send\":\"\\r\"},{\"sleep\":3},{\"screen\":\"after-lone-CR\"},$QUIT]" ;;
  edit_prompt)      # a file edit outside the work folder asks "Would you like to make the following edits?"; "y" applies it
    rec "$N" "[$READY,{\"type\":\"write: __HOME__/outside.txt\",\"delay\":0.02},{\"sleep\":0.3},{\"send\":\"\\r\"},{\"wait\":\"Would you like to make the following edits?\",\"timeout\":20},{\"sleep\":1},{\"screen\":\"edit-prompt\"},{\"send\":\"y\"},{\"wait_file\":\"__HOME__/outside.txt\",\"timeout\":10},{\"wait\":\"• done\",\"timeout\":10},{\"sleep\":1},{\"screen\":\"done\"},$QUIT]" ;;
  hook_waiting)     # a PermissionRequest hook that takes 5 s and gives no answer: then the menu
    SESSION_SETTINGS=$(codex_hook PermissionRequest 'sleep 5') \
      rec "$N" "[$READY,$PROMPT,{\"wait\":\"Waiting for approval\",\"timeout\":20},{\"sleep\":1},{\"screen\":\"hook-waiting\"},$PERM,{\"send\":\"\\u001b\"},{\"wait\":\"Conversation interrupted\",\"timeout\":10},$QUIT]" ;;
  hook_allowed)
    ANSWER='{"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}}'
    SESSION_SETTINGS=$(codex_hook PermissionRequest "sleep 1; echo '$ANSWER'") \
      rec "$N" "[$READY,$PROMPT,{\"wait_file\":\"__WD__/out.txt\",\"timeout\":20},{\"wait\":\"• done\",\"timeout\":10},{\"sleep\":1},{\"screen\":\"done\"},$QUIT]" ;;
  hook_denied)
    ANSWER='{"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"Denied by the user"}}}'
    SESSION_SETTINGS=$(codex_hook PermissionRequest "sleep 1; echo '$ANSWER'") \
      rec "$N" "[$READY,$PROMPT,{\"wait\":\"Blocked by hook\",\"timeout\":20},{\"wait\":\"• done\",\"timeout\":10},{\"sleep\":1},{\"screen\":\"denied\"},$QUIT]" ;;
  hook_failed)      # the hook cannot answer (as when the daemon is gone): "Hook failed", then its own menu
    SESSION_SETTINGS=$(codex_hook PermissionRequest 'exit 1') \
      rec "$N" "[$READY,$PROMPT,{\"wait\":\"Hook failed\",\"timeout\":20},$PERM,{\"send\":\"y\"},{\"wait_file\":\"__WD__/out.txt\",\"timeout\":10},{\"wait\":\"• done\",\"timeout\":10},{\"sleep\":1},{\"screen\":\"done\"},$QUIT]" ;;
  esac
}
