#!/usr/bin/env bash
# Builds the Debian packages from a build folder, unpacks each into a temporary root as dpkg
# would, checks that every file is in place, that the units run the installed executables and
# that the installed binary runs; then installs under a prefix of its own, as `make install`
# does, and checks that unit's path too.
set -euo pipefail
build=${1:?build folder}
work=$(mktemp -d "${TMPDIR:-/tmp}/tl-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >/dev/null
daemon_deb=$(ls "$work"/out/tide-loom_*.deb)
broker_deb=$(ls "$work"/out/tide-loom-broker_*.deb)
root=$work/root
broker_root=$work/broker-root
dpkg-deb -x "$daemon_deb" "$root"
dpkg-deb -x "$broker_deb" "$broker_root"

fail=0
check_files() { # ROOT FILE...
  local r=$1
  shift
  for f in "$@"; do
    [ -s "$r/$f" ] || { echo "missing from the package: /$f"; fail=1; }
  done
}
check_files "$root" usr/bin/tide-loom usr/lib/systemd/user/tide-loom.service \
  usr/share/bash-completion/completions/tide-loom usr/share/zsh/vendor-completions/_tide-loom \
  usr/share/man/man1/tide-loom.1 usr/share/doc/tide-loom/copyright
check_files "$broker_root" usr/bin/tide-loom-broker usr/lib/systemd/system/tide-loom-broker.service \
  usr/share/doc/tide-loom-broker/copyright
[ -x "$root/usr/bin/tide-loom" ] || { echo "/usr/bin/tide-loom is not executable"; fail=1; }
[ -x "$broker_root/usr/bin/tide-loom-broker" ] || { echo "/usr/bin/tide-loom-broker is not executable"; fail=1; }
[ ! -e "$root/usr/bin/tide-loom-broker" ] || { echo "the daemon's package carries the broker"; fail=1; }

# check_field DEB FIELD WORD...: each word is in the field.
check_field() {
  local deb=$1 field=$2 value
  value=$(dpkg-deb -f "$deb" "$field")
  shift 2
  for word in "$@"; do
    grep -q "$word" <<<"$value" || { echo "$(basename "$deb") $field lacks $word: $value"; fail=1; }
  done
}
check_field "$daemon_deb" Depends libssl3 libvterm0
check_field "$broker_deb" Depends libssl3 libsqlite3-0 adduser
# Nothing heavy comes with the daemon's package: the browser opener is found at run time.
recommends=$(dpkg-deb -f "$daemon_deb" Recommends)
grep -q xdg-utils <<<"$recommends" && { echo "the package recommends xdg-utils: $recommends"; fail=1; }
# The broker's package makes its system user once.
dpkg-deb -e "$broker_deb" "$work/broker-control"
grep -q "adduser --system" "$work/broker-control/postinst" || { echo "the broker's postinst makes no user"; fail=1; }

# exec_start UNIT: the program the unit runs.
exec_start() { sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$1"; }
[ "$(exec_start "$root/usr/lib/systemd/user/tide-loom.service")" = /usr/bin/tide-loom ] ||
  { echo "the packaged user unit runs $(exec_start "$root/usr/lib/systemd/user/tide-loom.service")"; fail=1; }
[ "$(exec_start "$broker_root/usr/lib/systemd/system/tide-loom-broker.service")" = /usr/bin/tide-loom-broker ] ||
  { echo "the packaged broker unit runs $(exec_start "$broker_root/usr/lib/systemd/system/tide-loom-broker.service")"; fail=1; }

# `make install PREFIX=...`: the unit runs the binary under that prefix, not /usr/bin.
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
[ "$(exec_start "$prefix/lib/systemd/user/tide-loom.service")" = "$prefix/bin/tide-loom" ] ||
  { echo "make install's unit runs $(exec_start "$prefix/lib/systemd/user/tide-loom.service")"; fail=1; }
[ -x "$prefix/bin/tide-loom" ] || { echo "make install left no executable"; fail=1; }

# The installed binary, with a HOME of its own (it never touches the real one).
export HOME=$work/home
mkdir -p "$HOME"
version=$("$root/usr/bin/tide-loom" version)
grep -q "1.3.0" <<<"$version" || { echo "version printed: $version"; fail=1; }
"$root/usr/bin/tide-loom" help | grep -q "Usage: tide-loom" || { echo "help lacks its usage line"; fail=1; }
# groff warns (-ww) about anything it cannot typeset; a clean page renders silently.
warnings=$(groff -man -ww -z "$root/usr/share/man/man1/tide-loom.1" 2>&1) ||
  { echo "the manual page does not render"; fail=1; }
[ -z "$warnings" ] || { echo "the manual page: $warnings"; fail=1; }
bash -n "$root/usr/share/bash-completion/completions/tide-loom" || fail=1

if command -v systemd-analyze >/dev/null; then
  # The unit as installed under the prefix (without its manual page link, which verify would
  # look up among the installed ones).
  sed -e '/^Documentation=/d' "$prefix/lib/systemd/user/tide-loom.service" >"$work/tide-loom.service"
  # System mode: a user manager needs a login session, which a test machine may not have.
  out=$(systemd-analyze verify "$work/tide-loom.service" 2>&1) || true
  if grep -q "tide-loom.service" <<<"$out"; then
    echo "systemd-analyze verify: $out"
    fail=1
  fi
fi
exit $fail
