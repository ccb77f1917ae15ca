# The Gemini CLI fixtures, sourced by record_fixtures.sh: ALL lists them, record_case records one.
# shellcheck shell=bash disable=SC2034  # ALL is read by record_fixtures.sh
ALL=(startup idle busy turn_finished permission_prompt approved approved_enter approved_twice denied
     rate_limit_retry rate_limit_daily rate_limit rate_limit_then_prompt submit_variants early_input input_during_queries
     edit_prompt hook_waiting hook_denied)

# The input box is drawn before the CLI stops waiting for answers to its terminal queries: keys
# typed in that second are lost, hence the pause.
READY='{"wait":"Type your message","timeout":30},{"sleep":2}'
PROMPT='{"type":"run: echo hi > __WD__/out.txt","delay":0.02},{"sleep":0.3},{"screen":"typed"},{"send":"\r"}'
PERM='{"wait":"Allow execution of","timeout":20},{"sleep":1},{"screen":"permission"}'
# Ctrl-C twice: the first only says "Press Ctrl+C again to exit".
QUIT='{"sleep":1},{"send":"\u0003"},{"sleep":0.5},{"send":"\u0003"},{"sleep":3}'

# gemini_hook EVENT NAME SCRIPT_BODY: a system settings file with one hook of that event running
# a script in WORK; prints its path. The file lies in PRIVATE: the CLI skips a system settings
# file below a folder others may write to ("Parent directory '/tmp' is insecure").
gemini_hook() {
  local script=$WORK/hook-$1.sh settings=$PRIVATE/$1.settings.json
  printf '#!/bin/sh\ncat > /dev/null\n%s\n' "$3" > "$script"
  chmod +x "$script"
  printf '{"hooks":{"%s":[{"matcher":".*","hooks":[{"type":"command","name":"%s","command":"%s","timeout":60000}]}]}}\n' \
    "$1" "$2" "$script" > "$settings"
  printf '%s' "$settings"
}

record_case() {
  local N=$1
  case $N in
  startup)          rec "$N" "[$READY,{\"sleep\":2},{\"screen\":\"idle\"},$QUIT]" ;;
  idle)             rec "$N" "[{\"wait\":\"Type your message\",\"timeout\":30},{\"mark\":\"idle-start\"},{\"sleep\":20},{\"mark\":\"idle-end\"},{\"screen\":\"idle\"},$QUIT]" ;;
  turn_finished)    rec "$N" "[$READY,{\"type\":\"hello there\",\"delay\":0.02},{\"sleep\":0.3},{\"send\":\"\\r\"},{\"wait\":\"ok: hello there\",\"timeout\":15},{\"sleep\":2},{\"screen\":\"finished\"},$QUIT]" ;;
  busy)             # the stand-in holds its reply 8 s: the CLI is working all that time
    rec "$N" "[$READY,{\"type\":\"take your time [[delay:8000]]\",\"delay\":0.02},{\"sleep\":0.3},{\"send\":\"\\r\"},{\"sleep\":3},{\"screen\":\"busy\"},{\"mark\":\"busy-start\"},{\"sleep\":3},{\"mark\":\"busy-end\"},{\"wait\":\"ok: take your time\",\"timeout\":20},{\"sleep\":1},{\"screen\":\"finished\"},$QUIT]" ;;
  approved_twice)   # two tool calls in a row, each approved: the first one's history line stays on screen while the second menu is up
    rec "$N" "[$READY,$PROMPT,$PERM,{\"send\":\"1\"},{\"wait_file\":\"__WD__/out.txt\",\"timeout\":10},{\"wait\":\"✦ done\",\"timeout\":10},{\"sleep\":1},{\"screen\":\"first-done\"},{\"type\":\"run: echo again > __WD__/out2.txt\",\"delay\":0.02},{\"sleep\":0.3},{\"send\":\"\\r\"},{\"wait\":\"Allow execution of\",\"timeout\":20},{\"sleep\":1},{\"screen\":\"second-permission\"},{\"send\":\"1\"},{\"wait_file\":\"__WD__/out2.txt\",\"timeout\":10},{\"sleep\":2},{\"screen\":\"second-done\"},$QUIT]" ;;
  permission_prompt) rec "$N" "[$READY,$PROMPT,$PERM]" ;;   # ends by SIGHUP while the prompt is shown
  approved)         # "1" answers "1. Allow once"
    rec "$N" "[$READY,$PROMPT,$PERM,{\"send\":\"1\"},{\"wait_file\":\"__WD__/out.txt\",\"timeout\":10},{\"wait\":\"✦ done\",\"timeout\":10},{\"sleep\":1},{\"screen\":\"done\"},$QUIT]" ;;
  approved_enter)   # Enter takes the highlighted first choice
    rec "$N" "[$READY,$PROMPT,$PERM,{\"send\":\"\\r\"},{\"wait_file\":\"__WD__/out.txt\",\"timeout\":10},{\"wait\":\"✦ done\",\"timeout\":10},{\"sleep\":1},{\"screen\":\"done\"},$QUIT]" ;;
  denied)           # Esc answers "3. No, suggest changes (esc)" and ends the turn
    rec "$N" "[$READY,$PROMPT,$PERM,{\"send\":\"\\u001b\"},{\"wait\":\"Request cancelled\",\"timeout\":10},{\"sleep\":1},{\"screen\":\"denied\"},$QUIT]" ;;
  rate_limit_retry) # two 429s, then the stand-in answers: the CLI gets through on its own
    rec "$N" "[$READY,$(control '{"mode":"429","failCount":2,"retryAfter":1}'),{\"type\":\"say hi after a 429\",\"delay\":0.02},{\"sleep\":0.3},{\"send\":\"\\r\"},{\"wait\":\"Rate limit reached\",\"timeout\":15},{\"screen\":\"retrying\"},{\"wait\":\"ok: say hi after a 429\",\"timeout\":40},{\"sleep\":1},{\"screen\":\"recovered\"},$QUIT]" ;;
  rate_limit_daily) # a daily quota: not retried; a menu offers the fallback model, "2" stops
    rec "$N" "[$READY,$(control '{"mode":"429-daily"}'),{\"type\":\"say hi without quota\",\"delay\":0.02},{\"sleep\":0.3},{\"send\":\"\\r\"},{\"wait\":\"Usage limit reached\",\"timeout\":30},{\"sleep\":1},{\"screen\":\"gave-up\"},$(control '{"mode":"normal"}'),{\"send\":\"2\"},{\"sleep\":2},{\"screen\":\"stopped\"},{\"type\":\"and again\",\"delay\":0.02},{\"sleep\":0.3},{\"send\":\"\\r\"},{\"wait\":\"ok: and again\",\"timeout\":20},{\"sleep\":1},{\"screen\":\"after\"},$QUIT]" ;;
  rate_limit)       # 429 for good: ten attempts with growing waits (about four minutes), then it gives up
    REC_TIMEOUT=400 rec "$N" "[$READY,$(control '{"mode":"429","retryAfter":1}'),{\"type\":\"say hi after a 429\",\"delay\":0.02},{\"sleep\":0.3},{\"send\":\"\\r\"},{\"wait\":\"Rate limit reached\",\"timeout\":15},{\"screen\":\"retrying\"},{\"wait\":\"Attempt 10/10\",\"timeout\":300},{\"wait_any\":[\"✕\",\"[API Error\",\"rror\"],\"timeout\":60},{\"sleep\":2},{\"screen\":\"gave-up\"},$(control '{"mode":"normal"}'),{\"type\":\"and again\",\"delay\":0.02},{\"sleep\":0.3},{\"send\":\"\\r\"},{\"wait\":\"ok: and again\",\"timeout\":20},{\"sleep\":1},{\"screen\":\"recovered\"},$QUIT]" ;;
  rate_limit_then_prompt) # as in the daemon's terminal (100x30, its queries answered): two turns,
                     # a 429 given up on (about four minutes of retries), then a new prompt; the
                     # error stays in the bottom rows below the new turn
    REC_TIMEOUT=400 REC_ANSWER_QUERIES=1 REC_COLS=100 REC_ROWS=30 rec "$N" "[$READY,{\"type\":\"say one\",\"delay\":0.02},{\"sleep\":0.3},{\"send\":\"\\r\"},{\"wait\":\"ok: say one\",\"timeout\":20},{\"sleep\":1},{\"type\":\"say two\",\"delay\":0.02},{\"sleep\":0.3},{\"send\":\"\\r\"},{\"wait\":\"ok: say two\",\"timeout\":20},{\"sleep\":1},$(control '{"mode":"429","retryAfter":1}'),{\"type\":\"say hi after a 429\",\"delay\":0.02},{\"sleep\":0.3},{\"send\":\"\\r\"},{\"wait\":\"Attempt 10/10\",\"timeout\":300},{\"wait_any\":[\"✕\",\"[API Error\",\"rror\"],\"timeout\":60},{\"sleep\":2},{\"screen\":\"gave-up\"},{\"mark\":\"gave-up\"},$(control '{"mode":"normal"}'),{\"type\":\"and again\",\"delay\":0.02},{\"sleep\":0.3},{\"send\":\"\\r\"},{\"wait\":\"ok: and again\",\"timeout\":20},{\"sleep\":1},{\"screen\":\"recovered\"},{\"mark\":\"new-prompt-ran\"},$QUIT]" ;;
  submit_variants)  # one write "text\r"; a long one; a bracketed paste + "\r" in one write; a lone "\r"
    local X; X=$(printf 'y%.0s' $(seq 70))
    rec "$N" "[$READY,{\"send\":\"short one write\\r\"},{\"sleep\":3},{\"screen\":\"short-one-write\"},{\"send\":\"long ${X}\\r\"},{\"sleep\":3},{\"screen\":\"long-one-write\"},{\"send\":\"\\u001b[200~pasted ${X}\\u001b[201~\\r\"},{\"sleep\":3},{\"screen\":\"bracketed-paste-plus-CR\"},{\"send\":\"\\r\"},{\"sleep\":3},{\"screen\":\"lone-CR-after\"},$QUIT]" ;;
  early_input)      # text typed while the CLI still waits for answers to its terminal queries
    rec "$N" "[{\"sleep\":0.2},{\"send\":\"early prompt\\r\"},{\"wait\":\"Type your message\",\"timeout\":30},{\"sleep\":3},{\"screen\":\"after-start\"},{\"send\":\"\\r\"},{\"sleep\":3},{\"screen\":\"after-lone-CR\"},$QUIT]" ;;
  input_during_queries) # typed 0.3 s after the terminal queries, while nobody answers them
    rec "$N" "[{\"wait_raw\":\"\\u001b[c\",\"timeout\":30},{\"sleep\":0.3},{\"send\":\"early prompt\"},{\"sleep\":0.1},{\"send\":\"\\r\"},{\"wait\":\"Type your message\",\"timeout\":30},{\"sleep\":3},{\"screen\":\"after-start\"},{\"send\":\"\\r\"},{\"sleep\":3},{\"screen\":\"after-lone-CR\"},$QUIT]" ;;
  edit_prompt)      # writing a file asks "Apply this change?" with four choices; "1" applies it
    rec "$N" "[$READY,{\"type\":\"write: __WD__/new.txt\",\"delay\":0.02},{\"sleep\":0.3},{\"send\":\"\\r\"},{\"wait\":\"Apply this change?\",\"timeout\":20},{\"sleep\":1},{\"screen\":\"edit-prompt\"},{\"send\":\"1\"},{\"wait_file\":\"__WD__/new.txt\",\"timeout\":10},{\"wait\":\"✦ done\",\"timeout\":10},{\"sleep\":1},{\"screen\":\"done\"},$QUIT]" ;;
  hook_waiting)     # a BeforeTool hook that takes 5 s and gives no answer: then the menu
    SESSION_SETTINGS=$(gemini_hook BeforeTool tide-loom 'sleep 5') \
      rec "$N" "[$READY,$PROMPT,{\"wait\":\"Executing Hook\",\"timeout\":20},{\"sleep\":1},{\"screen\":\"hook-waiting\"},$PERM,{\"send\":\"\\u001b\"},{\"wait\":\"Request cancelled\",\"timeout\":10},$QUIT]" ;;
  hook_denied)      # a BeforeTool hook that denies: nothing runs, the model is told why
    SESSION_SETTINGS=$(gemini_hook BeforeTool tide-loom "echo '{\"decision\":\"deny\",\"reason\":\"Denied by the user\"}'") \
      rec "$N" "[$READY,$PROMPT,{\"wait\":\"✦ done\",\"timeout\":20},{\"sleep\":1},{\"screen\":\"denied\"},$QUIT]" ;;
  esac
}
