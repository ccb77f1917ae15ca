#!/usr/bin/env bash
# Runs the benchmarks against an already built tree (make bench builds first) and prints each
# section, then a summary table. Figures are printed, never asserted: exit 0 when targets are missed.
# Knobs: TL_BUILD_DIR, TL_BENCH_STARTUP_RUNS, TL_BENCH_WRK_DURATION, TL_BENCH_WRK_CONNECTIONS,
# TL_BENCH_TERMINAL_BYTES, TL_BENCH_TERMINAL_RUNS, TL_BENCH_FANOUT_BYTES, TL_BENCH_ECHO_ROUNDS,
# TL_BENCH_TERMINAL_SECTIONS, TL_BENCH_RELAY_BYTES, TL_BENCH_FIDELITY_BYTES, TL_BENCH_FIDELITY_RUNS, TL_BENCH_BASELINE_REF (the build bench_terminal compares with),
# TL_BENCH_FLOODS (which of section 7's cases), TL_BENCH_MODEL_CORES (the cores section 7 runs on),
# TL_BENCH_HOLDERS=off (section 7's sessions of this build without holders), TL_NGINX, TL_WRK
# (empty: skip that comparison).
set -u

here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
build=${TL_BUILD_DIR:-$root/build}
case $build in /*) ;; *) build=$root/$build ;; esac
bin=$build/tide-loom

if [ ! -x "$bin" ]; then
  echo "bench: no daemon at $bin; run 'make build' (or set TL_BUILD_DIR)" >&2
  exit 1
fi

# Everything the benchmarks create (HOMEs, projects folders, nginx prefixes) lives under one
# temporary folder, removed on every way out together with whatever is still running.
work=$(mktemp -d "${TMPDIR:-/tmp}/tl-bench.XXXXXX")
child=
cleanup() {
  if [ -n "$child" ]; then kill -TERM "$child" 2>/dev/null; wait "$child" 2>/dev/null; fi
  [ -d "$work/baseline-src" ] && git -C "$root" worktree remove --force "$work/baseline-src" 2>/dev/null
  rm -rf "$work"
  git -C "$root" worktree prune 2>/dev/null
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP

export TMPDIR=$work
export TL_BINARY=$bin
export TL_BENCH_SUMMARY=$work/summary.tsv
: >"$TL_BENCH_SUMMARY"

# Runs one benchmark program, bounded in time; a missing or failing one is reported, not fatal.
run_bench() {
  local name=$1 limit=$2
  shift 2
  local exe=$build/$name
  if [ ! -x "$exe" ]; then
    echo
    echo "== $name: not built ($exe missing), skipped =="
    return
  fi
  timeout --kill-after=5 "$limit" "$exe" "$@" &
  child=$!
  wait "$child"
  local rc=$?
  child=
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    echo "  ($name stopped after its ${limit} s limit)"
  elif [ "$rc" -ne 0 ]; then
    echo "  ($name exited with status $rc)"
  fi
}

echo "TideLoom benchmarks — $(date '+%Y-%m-%d %H:%M:%S')"
echo "daemon:  $bin"
echo "commit:  $(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo 2>/dev/null | cut -d: -f2 | sed 's/^ *//'), Linux $(uname -r)"
echo "load:    $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine skews every figure)"
# The daemon of the build before the screen model, for the idle memory and bench_terminal's
# comparisons in the same run: built from its commit (TL_BENCH_BASELINE_REF, empty to skip) in a
# worktree under $work; the compiler cache makes it quick after the first time.
baseline_ref=${TL_BENCH_BASELINE_REF-3cc9a2c}
if [ -n "$baseline_ref" ] && git -C "$root" cat-file -e "$baseline_ref^{commit}" 2>/dev/null &&
  git -C "$root" worktree add --quiet --detach "$work/baseline-src" "$baseline_ref" 2>/dev/null; then
  src=$work/baseline-src
  cp -r "$root/frontend/dist" "$src/frontend/dist"
  echo "building the baseline daemon ($baseline_ref)..."
  if cmake -S "$src" -B "$src/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_EXE_LINKER_FLAGS=-static-libstdc++ -static-libgcc" -DTL_BUILD_TESTS=OFF \
    -DTL_BUILD_BENCH=OFF >/dev/null && cmake --build "$src/build" --target tide-loom >/dev/null; then
    export TL_BASELINE_BINARY=$src/build/tide-loom
  else
    echo "  (the baseline daemon did not build; comparisons with it are skipped)"
  fi
fi
run_bench bench_startup 90
run_bench bench_http 120
run_bench bench_health_under_load 180
run_bench bench_terminal 1500
run_bench bench_holders 600
run_bench bench_fidelity 600
run_bench bench_relay 300
run_bench bench_broker 300

run_bench bench_workspace 150

timeout --kill-after=5 300 node "$here/cockpit_bench.mjs" & child=$!; wait "$child" || echo "  (cockpit_bench.mjs failed or ran out of its 300 s)"; child=

echo
echo "== Approvals: prompt or hook to event, approve to the tool running, keystroke echo =="
timeout --kill-after=5 120 node "$here/approval_bench.mjs" & child=$!; wait "$child" || echo "  (approval_bench.mjs failed or ran out of its 120 s)"; child=

if [ -x "$build/bench_screen_model" ]; then
  echo
  echo "== 7. Screen model: parse rate against a plain copy, classification, snapshot (Google Benchmark) =="
  run_bench bench_screen_model 120
fi

if [ -x "$build/bench_failure_window" ]; then
  echo
  echo "== 8. Failure window (Google Benchmark): 20000 addresses held against an empty window =="
  run_bench bench_failure_window 60
fi

echo
echo "== Summary =="
{
  printf 'metric\tvalue\tbaseline\tratio\ttarget\n'
  cat "$TL_BENCH_SUMMARY"
} | awk -F'\t' '
  { for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } n = NR }
  END {
    for (r = 1; r <= n; r++) {
      line = ""
      for (i = 1; i <= 5; i++) line = line sprintf("%-" w[i] "s", cell[r, i]) (i < 5 ? " | " : "")
      print line
      if (r == 1) {
        sep = ""
        for (i = 1; i <= 5; i++) { s = ""; for (k = 0; k < w[i]; k++) s = s "-"; sep = sep s (i < 5 ? "-|-" : "") }
        print sep
      }
    }
  }'
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
exit 0
