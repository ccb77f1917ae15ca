#!/usr/bin/env bash
# The README's two commands as a newcomer meets them: a fresh minimal Debian 12 root made with
# debootstrap, a user with sudo, a clone of this commit; then `make run` until the Cockpit
# answers, and `make test`'s set-up with the end-to-end tests. The C++ suites themselves run in
# CI's main step; this one catches what only a bare machine shows (a missing package, a tool
# that differs from the CI machine's, a locale, a step that needs the network's settings).
#
# Cached between runs under $TIDE_LOOM_FRESH_ROOT_CACHE (default /var/cache/tide-loom-ci): the
# base root as debootstrap leaves it (every run copies it anew) and the compiler cache. Skipped
# with a message where it cannot run: not root, no debootstrap, no mount namespace.
#
#   --base-only        only make the base root (debootstrap), if it is not cached yet: CI does
#                      that beside its first build, the one waiting on the network, the other on
#                      the CPU
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
cache=${TIDE_LOOM_FRESH_ROOT_CACHE:-/var/cache/tide-loom-ci}
suite=bookworm
base_only=false
while (($#)); do
  case $1 in
    --base-only) base_only=true ;;
    *) echo "usage: $0 [--base-only]" >&2; exit 2 ;;
  esac
  shift
done

skip() {
  echo "=== fresh root: skipped: $*"
  exit 0
}
[ "$(id -u)" -eq 0 ] || skip "making a root with debootstrap needs root"
if ! command -v debootstrap >/dev/null; then
  env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap \
    >/dev/null 2>&1 || skip "debootstrap cannot be installed"
fi
unshare --mount true 2>/dev/null || skip "no mount namespace can be made here"

# The mirror this machine's apt already uses, so the root goes through the same network path.
mirror=$(sed -n 's/^URIs: *\([^ ]*\).*/\1/p' /etc/apt/sources.list.d/*.sources 2>/dev/null | head -1)
[ -n "$mirror" ] ||
  mirror=$(awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /:\/\//) { print $i; exit } }' \
    /etc/apt/sources.list 2>/dev/null)
[ -n "$mirror" ] || skip "no Debian mirror found in this machine's apt sources"

base=$cache/base-$suite
mkdir -p "$cache"
# One run at a time per cache: a second CI run on this machine waits here instead of removing
# the root the first one is using.
exec 9>"$cache/.lock"
flock 9
if [ ! -f "$base/.complete" ]; then
  echo "=== fresh root: debootstrap $suite (minbase, with ca-certificates git make sudo curl)"
  rm -rf "$base"
  debootstrap --variant=minbase --include=ca-certificates,git,make,sudo,curl \
    "$suite" "$base" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    skip "debootstrap failed (see $cache/debootstrap.log)"
  touch "$base/.complete"
fi
$base_only && exit 0

root=$cache/root
rm -rf "$root"
cp -a "$base" "$root"
rm -f "$root/.complete"

# What any machine on this network needs: the same apt sources and proxy settings, the same
# certificate authorities (a proxy that re-signs TLS is trusted by the system store only), the
# same name servers.
rm -f "$root"/etc/apt/sources.list "$root"/etc/apt/sources.list.d/*
cp -a /etc/apt/sources.list /etc/apt/sources.list.d "$root/etc/apt/" 2>/dev/null || true
cp -a /etc/apt/apt.conf.d/. "$root/etc/apt/apt.conf.d/" 2>/dev/null || true
cp /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-certificates.crt"
cp -a /usr/local/share/ca-certificates/. "$root/usr/local/share/ca-certificates/" 2>/dev/null || true
cp /etc/resolv.conf "$root/etc/resolv.conf" 2>/dev/null || true
cp /etc/hosts "$root/etc/hosts" 2>/dev/null || true

# A newcomer: an ordinary user with sudo, and the sources cloned from this commit.
chroot "$root" useradd --create-home --shell /bin/bash dev
echo "dev ALL=(ALL) NOPASSWD:ALL" >"$root/etc/sudoers.d/dev"
chmod 0440 "$root/etc/sudoers.d/dev"
git clone --quiet --no-hardlinks "$repo" "$root/home/dev/tide-loom"
git -C "$root/home/dev/tide-loom" checkout --quiet "$(git rev-parse HEAD)"
mkdir -p "$cache/ccache" "$root/home/dev/.cache/ccache"
chroot "$root" chown -R dev:dev /home/dev

# The network's settings travel as a user's shell would carry them.
passed=()
for v in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY \
  NODE_EXTRA_CA_CERTS SSL_CERT_FILE SSL_CERT_DIR CI; do
  [ -n "${!v:-}" ] && passed+=("$v=${!v}")
done

cat >"$root/home/dev/newcomer.sh" <<'EOF'
#!/usr/bin/env bash
# Runs as the newcomer, in the clone.
set -euo pipefail
cd ~/tide-loom
# A port nobody listens on, below the range the kernel hands out for outgoing connections
# (python3 is not there yet to ask the kernel for a free one).
free_port() {
  local p
  for _ in $(seq 1 50); do
    p=$((20000 + RANDOM % 12000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
  echo "$p"
}
port=$(free_port)
# make run: until the Cockpit answers, bounded in time.
run_once() {
  local started
  started=$(date +%s.%N)
  TIDE_LOOM_PORT=$port setsid make run >"$HOME/make-run-$1.log" 2>&1 &
  local pid=$!
  local answered=false
  for _ in $(seq 1 1800); do
    if curl -fsS -o /dev/null "http://127.0.0.1:$port/healthz" 2>/dev/null &&
      curl -fsS "http://127.0.0.1:$port/" 2>/dev/null | grep -q '<div id="root">'; then
      answered=true
      break
    fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.5
  done
  echo "=== fresh root: make run ($1): the Cockpit answered: $answered after" \
    "$(awk "BEGIN { printf \"%.1f\", $(date +%s.%N) - $started }") s"
  kill -INT -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  $answered && return 0
  # Another program took the port between the look and the daemon's bind: a new port, once.
  if grep -q "address already in use" "$HOME/make-run-$1.log" && [ "${2:-}" != again ]; then
    port=$(free_port)
    run_once "$1" again
    return
  fi
  tail -40 "$HOME/make-run-$1.log"
  exit 1
}
run_once first
run_once second
started=$SECONDS
# Only what the end-to-end tests run: the C++ suites run in CI's main step.
make test-setup daemon broker
make test-e2e
echo "=== fresh root: make test's set-up and the end-to-end tests took $((SECONDS - started)) s"
EOF
chmod +x "$root/home/dev/newcomer.sh"

echo "=== fresh root: the README's commands as a new user on Debian $suite"
# Everything mounted here ends with the namespace, whatever happens to this script.
unshare --mount --propagation private bash -euo pipefail -c '
  root=$1
  cache=$2
  shift 2
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t sysfs sys "$root/sys"
  mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
  mount --bind "$cache/ccache" "$root/home/dev/.cache/ccache"
  chroot "$root" chown dev:dev /home/dev/.cache/ccache
  exec chroot "$root" sudo -u dev -H env "$@" bash -l /home/dev/newcomer.sh
' fresh-root "$root" "$cache" "LANG=" "${passed[@]}" 9>&-
