#!/usr/bin/env bash
# Builds the Debian package from a build folder, unpacks it into a temporary root as dpkg would,
# checks that every file is in place and that the installed binary runs.
set -euo pipefail
build=${1:?build folder}
work=$(mktemp -d "${TMPDIR:-/tmp}/tl-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >/dev/null
deb=$(ls "$work"/out/tide-loom_*.deb)
root=$work/root
dpkg-deb -x "$deb" "$root"

fail=0
for f in usr/bin/tide-loom usr/lib/systemd/user/tide-loom.service \
  usr/share/bash-completion/completions/tide-loom usr/share/zsh/vendor-completions/_tide-loom \
  usr/share/man/man1/tide-loom.1 usr/share/doc/tide-loom/copyright; do
  [ -s "$root/$f" ] || { echo "missing from the package: /$f"; fail=1; }
done
[ -x "$root/usr/bin/tide-loom" ] || { echo "/usr/bin/tide-loom is not executable"; fail=1; }

depends=$(dpkg-deb -f "$deb" Depends)
for lib in libssl3 libvterm0; do
  grep -q "$lib" <<<"$depends" || { echo "Depends lacks $lib: $depends"; fail=1; }
done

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
  # The unit as installed, with its ExecStart pointing into the temporary root (and without its
  # manual page link, which verify would look up among the installed ones).
  sed -e "s|/usr/bin/tide-loom|$root/usr/bin/tide-loom|" -e '/^Documentation=/d' \
    "$root/usr/lib/systemd/user/tide-loom.service" >"$work/tide-loom.service"
  # System mode: a user manager needs a login session, which a test machine may not have.
  out=$(systemd-analyze verify "$work/tide-loom.service" 2>&1) || true
  if grep -q "tide-loom.service" <<<"$out"; then
    echo "systemd-analyze verify: $out"
    fail=1
  fi
fi
exit $fail
