# The Claude Code fixtures, sourced by record_fixtures.sh: ALL lists them, record_case records one.
# shellcheck shell=bash disable=SC2034  # ALL is read by record_fixtures.sh
ALL=(startup permission_prompt approved approved_1 denied denied_4 denied_ctrlc denied_then_new_prompt
     rate_limit rate_limit_then_prompt rate_limit_retry input_newline submit_variants early_input busy idle
     login_unknown auth_login auth_login_code slash_login hook_waiting hook_allowed hook_denied)

READY='{"wait":"for shortcuts","timeout":30},{"sleep":1}'
PROMPT='{"type":"run: echo hi > __WD__/out.txt","delay":0.02},{"sleep":0.3},{"screen":"typed"},{"send":"\r"}'
PERM='{"wait":"Do you want to proceed?","timeout":20},{"sleep":1},{"screen":"permission"}'
QUIT='{"sleep":1},{"send":"\u0003"},{"sleep":0.5},{"send":"\u0003"},{"sleep":2}'

# claude_hook EVENT SCRIPT_BODY: a --settings file with one hook of that event running a script in
# WORK; prints its path.
claude_hook() {
  local script=$WORK/hook-$1.sh settings=$WORK/$1.settings.json
  printf '#!/bin/sh\ncat > /dev/null\n%s\n' "$2" > "$script"
  chmod +x "$script"
  printf '{"hooks":{"%s":[{"matcher":"","hooks":[{"type":"command","command":"%s"}]}]}}\n' "$1" "$script" > "$settings"
  printf '%s' "$settings"
}

record_case() {
  local N=$1
  case $N in
  startup)           rec "$N" "[$READY,{\"sleep\":2},{\"screen\":\"idle\"},$QUIT]" ;;
  permission_prompt) rec "$N" "[$READY,$PROMPT,$PERM]" ;;   # ends by SIGHUP while the prompt is shown
  approved)          rec "$N" "[$READY,$PROMPT,$PERM,{\"send\":\"\\r\"},{\"wait_file\":\"__WD__/out.txt\",\"timeout\":10},{\"wait\":\"done\",\"timeout\":10},{\"sleep\":1},{\"screen\":\"done\"},$QUIT]" ;;
  approved_1)        rec "$N" "[$READY,$PROMPT,$PERM,{\"send\":\"1\"},{\"wait_file\":\"__WD__/out.txt\",\"timeout\":10},{\"wait\":\"done\",\"timeout\":10},{\"sleep\":1},{\"screen\":\"done\"},$QUIT]" ;;
  denied)            rec "$N" "[$READY,$PROMPT,$PERM,{\"send\":\"\\u001b\"},{\"wait\":\"Interrupted\",\"timeout\":10},{\"sleep\":1},{\"screen\":\"denied\"},$QUIT]" ;;
  denied_4)          rec "$N" "[$READY,$PROMPT,$PERM,{\"send\":\"4\"},{\"wait\":\"Interrupted\",\"timeout\":10},{\"sleep\":1},{\"screen\":\"denied\"},$QUIT]" ;;
  denied_ctrlc)      rec "$N" "[$READY,$PROMPT,$PERM,{\"send\":\"\\u0003\"},{\"sleep\":0.5},{\"screen\":\"after-1st-ctrl-c\"},{\"send\":\"\\u0003\"},{\"wait\":\"Interrupted\",\"timeout\":10},{\"sleep\":1},{\"screen\":\"denied\"},$QUIT]" ;;
  denied_then_new_prompt) rec "$N" "[$READY,$PROMPT,$PERM,{\"send\":\"\\u001b\"},{\"wait\":\"Interrupted\",\"timeout\":10},{\"sleep\":1},{\"screen\":\"denied\"},{\"send\":\"\\u001b[200~run: echo again > __WD__/out2.txt\\u001b[201~\\r\"},$PERM,{\"send\":\"\\r\"},{\"wait_file\":\"__WD__/out2.txt\",\"timeout\":10},{\"sleep\":2},{\"screen\":\"approved-after-denial\"},$QUIT]" ;;
  submit_variants)   # one write "short\r" submits; one write of >=64 bytes with "\r" does not (the
                     # Enter is dropped, the text stays); a later lone "\r" submits it; a bracketed
                     # paste + "\r" in one write submits
    X=$(printf 'y%.0s' $(seq 70))
    rec "$N" "[$READY,{\"send\":\"short one write\\r\"},{\"wait\":\"ok: short one write\",\"timeout\":10},{\"sleep\":1},{\"screen\":\"short-submitted\"},{\"send\":\"long ${X}\\r\"},{\"sleep\":2},{\"screen\":\"long-not-submitted\"},{\"send\":\"\\r\"},{\"wait\":\"ok: long yyy\",\"timeout\":10},{\"sleep\":1},{\"screen\":\"long-submitted-by-lone-CR\"},{\"send\":\"\\u001b[200~pasted ${X}\\u001b[201~\\r\"},{\"wait\":\"ok: pasted yyy\",\"timeout\":10},{\"sleep\":1},{\"screen\":\"bracketed-paste-plus-CR-submitted\"},$QUIT]" ;;
  early_input)       # text typed before the UI is up stays in the box, but its Enter is dropped
    rec "$N" "[{\"sleep\":0.2},{\"send\":\"early prompt\\r\"},{\"wait\":\"manual mode on\",\"timeout\":20},{\"sleep\":2},{\"screen\":\"early-text-not-submitted\"},{\"send\":\"\\r\"},{\"wait\":\"ok: early prompt\",\"timeout\":10},{\"sleep\":1},{\"screen\":\"submitted\"},$QUIT]" ;;
  rate_limit)        # 429 with CLAUDE_CODE_MAX_RETRIES=2 so the final error shows quickly; then recovery
    EXTRA_ENV="--env CLAUDE_CODE_MAX_RETRIES=2" rec "$N" "[$READY,{\"http\":\"POST\",\"url\":\"http://127.0.0.1:__PORT__/control\",\"json\":{\"mode\":\"429\",\"retryAfter\":1}},$PROMPT,{\"wait\":\"retrying in\",\"timeout\":10},{\"screen\":\"retrying\"},{\"wait\":\"API Error\",\"timeout\":25},{\"sleep\":1},{\"screen\":\"error\"},{\"http\":\"POST\",\"url\":\"http://127.0.0.1:__PORT__/control\",\"json\":{\"mode\":\"normal\"}},{\"sleep\":1},{\"type\":\"run: echo again > __WD__/out2.txt\",\"delay\":0.02},{\"sleep\":0.3},{\"send\":\"\\r\"},$PERM,{\"send\":\"\\r\"},{\"wait_file\":\"__WD__/out2.txt\",\"timeout\":10},{\"sleep\":2},{\"screen\":\"recovered\"},$QUIT]" ;;
  rate_limit_then_prompt) # as in the daemon's terminal (100x30, its queries answered): a command
                     # run, a 429 given up on (one retry), then a new prompt whose command runs;
                     # the error stays in the bottom rows below the new turn
    EXTRA_ENV="--env CLAUDE_CODE_MAX_RETRIES=1" REC_ANSWER_QUERIES=1 REC_COLS=100 REC_ROWS=30 rec "$N" "[$READY,$PROMPT,$PERM,{\"send\":\"\\r\"},{\"wait_file\":\"__WD__/out.txt\",\"timeout\":10},{\"wait\":\"done\",\"timeout\":10},{\"sleep\":1},{\"screen\":\"first-done\"},{\"http\":\"POST\",\"url\":\"http://127.0.0.1:__PORT__/control\",\"json\":{\"mode\":\"429\",\"retryAfter\":1}},{\"type\":\"run: echo three > __WD__/out3.txt\",\"delay\":0.02},{\"sleep\":0.3},{\"send\":\"\\r\"},{\"wait\":\"API Error\",\"timeout\":25},{\"wait\":\"Resend your message\",\"timeout\":25},{\"sleep\":1},{\"screen\":\"error\"},{\"mark\":\"gave-up\"},{\"http\":\"POST\",\"url\":\"http://127.0.0.1:__PORT__/control\",\"json\":{\"mode\":\"normal\"}},{\"sleep\":1},{\"type\":\"run: echo again > __WD__/out2.txt\",\"delay\":0.02},{\"sleep\":0.3},{\"send\":\"\\r\"},$PERM,{\"send\":\"\\r\"},{\"wait_file\":\"__WD__/out2.txt\",\"timeout\":10},{\"wait\":\"for shortcuts\",\"timeout\":20},{\"sleep\":2},{\"screen\":\"recovered\"},{\"mark\":\"new-prompt-ran\"},$QUIT]" ;;
  rate_limit_retry)  # 429 with the default 10 retries; the stand-in recovers while the CLI is retrying
    REC_TIMEOUT=90 rec "$N" "[$READY,{\"http\":\"POST\",\"url\":\"http://127.0.0.1:__PORT__/control\",\"json\":{\"mode\":\"429\",\"retryAfter\":2}},$PROMPT,{\"wait\":\"attempt 4/10\",\"timeout\":30},{\"screen\":\"retrying\"},{\"http\":\"POST\",\"url\":\"http://127.0.0.1:__PORT__/control\",\"json\":{\"mode\":\"normal\"}},{\"wait\":\"Do you want to proceed?\",\"timeout\":45},{\"sleep\":1},{\"screen\":\"permission-after-retry\"},{\"send\":\"\\u001b\"},$QUIT]" ;;
  input_newline)     rec "$N" "[$READY,{\"type\":\"alpha\",\"delay\":0.02},{\"send\":\"\\n\"},{\"type\":\"beta\",\"delay\":0.02},{\"sleep\":0.5},{\"screen\":\"after-LF\"},{\"send\":\"\\r\"},{\"wait\":\"ok: alpha beta\",\"timeout\":10},{\"sleep\":1},{\"screen\":\"after-CR\"},{\"send\":\"\\u001b[200~paste one\\npaste two\\u001b[201~\"},{\"sleep\":1},{\"screen\":\"after-paste\"},{\"send\":\"\\r\"},{\"wait\":\"ok: paste one\",\"timeout\":10},{\"sleep\":1},{\"screen\":\"after-paste-CR\"},$QUIT]" ;;
  busy)              # [[delay:8000]] makes the stand-in hold its reply, so the CLI is busy for a while
    rec "$N" "[$READY,{\"type\":\"run: echo hi > __WD__/out.txt [[delay:8000]]\",\"delay\":0.02},{\"send\":\"\\r\"},{\"sleep\":4},{\"screen\":\"busy\"},$PERM,{\"mark\":\"permission-wait-start\"},{\"sleep\":8},{\"mark\":\"permission-wait-end\"},{\"send\":\"\\u001b\"},$QUIT]" ;;
  idle)              rec "$N" "[{\"wait\":\"for shortcuts\",\"timeout\":30},{\"mark\":\"idle-start\"},{\"sleep\":20},{\"mark\":\"idle-end\"},{\"screen\":\"idle\"},$QUIT]" ;;
  login_unknown)     rec "$N" "[{\"sleep\":3}]" login ;;
  auth_login)        rec "$N" "[{\"wait\":\"Paste code here\",\"timeout\":15},{\"sleep\":1},{\"screen\":\"sign-in\"},{\"sleep\":2}]" auth login ;;   # ends by SIGHUP
  auth_login_code)   rec "$N" "[{\"wait\":\"Paste code here\",\"timeout\":15},{\"sleep\":1},{\"type\":\"fakecode123#fakestate\",\"delay\":0.02},{\"sleep\":0.3},{\"screen\":\"typed\"},{\"send\":\"\\r\"},{\"sleep\":3}]" auth login ;;
  slash_login)       rec "$N" "[$READY,{\"type\":\"/login\",\"delay\":0.05},{\"sleep\":1},{\"screen\":\"typed\"},{\"send\":\"\\r\"},{\"wait\":\"Select login method\",\"timeout\":10},{\"sleep\":1},{\"screen\":\"menu\"},{\"send\":\"\\r\"},{\"wait\":\"Paste code here\",\"timeout\":10},{\"sleep\":1},{\"screen\":\"sign-in\"},{\"send\":\"c\"},{\"sleep\":1},{\"screen\":\"after-c\"},{\"type\":\"fakecode123#fakestate\",\"delay\":0.02},{\"sleep\":0.3},{\"screen\":\"code-typed\"},{\"send\":\"\\r\"},{\"wait\":\"OAuth error\",\"timeout\":10},{\"sleep\":1},{\"screen\":\"error\"},{\"send\":\"\\u001b\"},{\"sleep\":1},{\"screen\":\"after-esc\"},$QUIT]" ;;
  hook_waiting)      # the menu is up while a PermissionRequest hook runs; this one answers nothing
    SESSION_SETTINGS=$(claude_hook PermissionRequest 'sleep 5') \
      rec "$N" "[$READY,$PROMPT,$PERM,{\"sleep\":6},{\"screen\":\"after-hook\"},{\"send\":\"\\u001b\"},{\"wait\":\"Interrupted\",\"timeout\":10},$QUIT]" ;;
  hook_allowed)      # the hook answers allow after 2 s: the menu goes away by itself
    SESSION_SETTINGS=$(claude_hook PermissionRequest "sleep 2; echo '{\"hookSpecificOutput\":{\"hookEventName\":\"PermissionRequest\",\"decision\":{\"behavior\":\"allow\"}}}'") \
      rec "$N" "[$READY,$PROMPT,$PERM,{\"wait_file\":\"__WD__/out.txt\",\"timeout\":15},{\"wait\":\"Allowed by PermissionRequest hook\",\"timeout\":10},{\"sleep\":1},{\"screen\":\"done\"},$QUIT]" ;;
  hook_denied)       # the hook answers deny after 2 s: not run, the turn goes on
    SESSION_SETTINGS=$(claude_hook PermissionRequest "sleep 2; echo '{\"hookSpecificOutput\":{\"hookEventName\":\"PermissionRequest\",\"decision\":{\"behavior\":\"deny\",\"message\":\"Denied by the user\"}}}'") \
      rec "$N" "[$READY,$PROMPT,$PERM,{\"wait\":\"Denied by PermissionRequest hook\",\"timeout\":15},{\"sleep\":1},{\"screen\":\"denied\"},$QUIT]" ;;
  esac
}
