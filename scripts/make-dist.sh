#!/usr/bin/env bash
# Writes build/tide-loom-<version>.tar.gz: the committed sources plus the built Cockpit (marked
# as prebuilt, so setup installs neither Node nor npm packages for it), and its checksum file.
set -euo pipefail
cd "$(dirname "$0")/.."
version=${1:?version}
name=tide-loom-$version
out=build/$name.tar.gz
stage=$(mktemp -d "${TMPDIR:-/tmp}/tl-dist.XXXXXX")
trap 'rm -rf "$stage"' EXIT

mkdir -p build
git archive --format=tar --prefix="$name/" HEAD | tar -x -C "$stage"
cp -r frontend/dist "$stage/$name/frontend/dist"
echo "$version" >"$stage/$name/frontend/dist/.prebuilt"
# Sorted names, fixed owners and the commit's time: the same commit gives the same tarball.
when=$(git log -1 --format=%cI)
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="$when" -C "$stage" -cf - "$name" |
  gzip -n -9 >"$out"
(cd build && sha256sum "$name.tar.gz" >"$name.tar.gz.sha256")
echo "$out"
cat "$out.sha256"
