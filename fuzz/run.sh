#!/usr/bin/env bash
# Runs every libFuzzer target of build-fuzz for FUZZ_SECONDS (default 60) on a working copy of its
# seed corpus, prints executions, speed and findings per target, and exits 1 on any finding.
# FUZZ_TARGETS="router range" runs only those. The committed corpus is never written to.
set -euo pipefail
cd "$(dirname "$0")/.."

build=build-fuzz
seconds=${FUZZ_SECONDS:-60}
stamp=$(date +%Y%m%d-%H%M%S)
findings_root=$build/fuzz-findings/$stamp

# Longest input per target: what one request body, header, message or path sensibly is. The
# classifier gets room for several read-sized chunks.
declare -A max_len=(
  [config_lines]=4096 [json_body]=4096 [session_create]=4096 [login_body]=1024
  [watch_action]=2048 [router]=1024 [range]=256 [terminal_message]=2048
  [utf8_stream]=1024 [classifier]=8192 [request_headers]=4096
  [git_diff]=16384 [task_store]=4096 [account_store]=4096
  [relay_message]=8192 [claim_reply]=4096 [broker_claim]=4096 [broker_messages]=8192
)

if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  targets=()
  for bin in "$build"/fuzz_*; do
    [ -x "$bin" ] && targets+=("$(basename "$bin" | sed 's/^fuzz_//')")
  done
fi
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets in $build: build them with cmake --preset fuzz && cmake --build --preset fuzz" >&2
  exit 2
fi

failed=()
printf '%-18s %12s %9s %7s %7s  %s\n' target executions exec/s cov corpus findings
for name in "${targets[@]}"; do
  bin=$build/fuzz_$name
  [ -x "$bin" ] || { echo "missing $bin" >&2; exit 2; }
  corpus=$build/fuzz-corpus/$name
  out=$findings_root/$name
  mkdir -p "$corpus" "$out"
  # Seeds join the working corpus, which keeps what earlier runs found.
  [ -d "fuzz/corpus/$name" ] && cp -n fuzz/corpus/"$name"/* "$corpus"/ 2>/dev/null || true
  log=$out/fuzz.log
  status=0
  # -close_fd_mask=2 silences the daemon's own log lines; sanitizer reports and broken
  # invariants still reach the log.
  "$bin" "$corpus" -max_total_time="$seconds" -max_len="${max_len[$name]:-4096}" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -close_fd_mask=2 -artifact_prefix="$out/" \
    >"$log" 2>&1 || status=$?

  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  corp=$(grep -o 'corp: [0-9]*' "$log" | tail -1 | cut -d' ' -f2)
  artifacts=$(find "$out" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o \
    -name 'timeout-*' -o -name 'oom-*' \) | sort)
  if [ -n "$artifacts" ]; then
    summary=$(echo "$artifacts" | sed 's/.*\/\([a-z]*\)-.*/\1/' | sort | uniq -c |
      awk '{printf "%s%s %s", sep, $1, $2; sep=", "}')
  elif [ "$status" -ne 0 ]; then
    summary="fuzzer exited with status $status"
  else
    summary=none
  fi
  printf '%-18s %12s %9s %7s %7s  %s\n' "$name" "${runs:-?}" "${speed:-?}" "${cov:-?}" \
    "${corp:-?}" "$summary"
  if [ "$summary" != none ]; then
    failed+=("$name")
    for a in $artifacts; do echo "    input: $a  (reproduce: $bin $a)"; done
    echo "    log:   $log"
  fi
done

if ((${#failed[@]})); then
  echo "findings in: ${failed[*]}"
  exit 1
fi
echo "no findings (logs in $findings_root)"
