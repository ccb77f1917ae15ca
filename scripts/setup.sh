#!/usr/bin/env bash
# Installs what building and running TideLoom needs on Debian: the apt packages that are missing
# and the Cockpit's npm packages. Idempotent, and quick when everything is in place.
set -euo pipefail
cd "$(dirname "$0")/.."
# A Node fetched by an earlier run (below) comes first, as it does in the Makefile.
export PATH="$PWD/.tools/bin:$PATH"

# `setup.sh --test` adds the test and benchmark tools (GoogleTest, Google Benchmark, Chromium and
# its fonts, wrk, nginx, openssl for throwaway certificates, groff for the manual page's check); `setup.sh --fuzz` installs only what `make fuzz` adds: clang and its
# libFuzzer runtime; `setup.sh --portability` clang and libc++; `setup.sh --agents` only the agent CLIs the tests run (pinned in tests/agents).
fuzz=false
tests=false
[ "${1:-}" = "--fuzz" ] && fuzz=true
[ "${1:-}" = "--test" ] && tests=true
portability=false
[ "${1:-}" = "--portability" ] && portability=true
if [ "${1:-}" = "--agents" ]; then
  if [ ! -f tests/agents/node_modules/.package-lock.json ] ||
     [ tests/agents/package-lock.json -nt tests/agents/node_modules/.package-lock.json ]; then
    (cd tests/agents && npm ci --no-audit --no-fund)
  fi
  exit 0
fi

packages=(
  g++ cmake ninja-build pkg-config git ccache procps
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libre2-dev libcurl4-openssl-dev libssl-dev libvterm-dev libsqlite3-dev
)
$tests && packages+=(
  libgtest-dev libgmock-dev libbenchmark-dev
  chromium fonts-noto-cjk fonts-noto-color-emoji wrk nginx-light
  openssl groff-base
)
# A release tarball carries the Cockpit built: it needs neither Node nor npm packages.
prebuilt=false
[ -f frontend/dist/.prebuilt ] && prebuilt=true
if ! $prebuilt || $tests; then
  command -v node >/dev/null 2>&1 || packages+=(nodejs)
  command -v npm >/dev/null 2>&1 || packages+=(npm)
fi
$fuzz && packages=(clang libclang-rt-14-dev)
$portability && packages=(clang libc++-14-dev libc++abi-14-dev)

# One dpkg-query for all of them: a call per package made every `make run` a few seconds slower.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null |
  awk '/ install ok installed$/ { print $1 }' || true)
missing=()
for p in "${packages[@]}"; do
  grep -qx -- "$p" <<<"$installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "Installing Debian packages: ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

($fuzz || $portability) && exit 0

$prebuilt && ! $tests && exit 0

# Vite needs Node 20.19, or 22.12 and later; Debian 12's is 18. An older Node is passed over for
# one fetched from the npm registry, checked against the hash in scripts/node's lock file.
node_recent() {
  node -e 'const [a, b] = process.versions.node.split(".").map(Number);
           process.exit((a === 20 && b >= 19) || (a === 22 && b >= 12) || a > 22 ? 0 : 1)'
}
if ! node_recent; then
  echo "Node $(node --version) is too old to build the Cockpit: fetching Node 22 into .tools/"
  (cd scripts/node && npm ci --no-audit --no-fund)
  case "$(uname -m)" in
    aarch64 | arm64) arch=arm64 ;;
    *) arch=x64 ;;
  esac
  mkdir -p .tools/bin
  ln -sf "$PWD/scripts/node/node_modules/node-linux-$arch/bin/node" .tools/bin/node
fi

# npm ci only when the lock file changed since the last install.
if [ ! -f frontend/node_modules/.package-lock.json ] ||
   [ frontend/package-lock.json -nt frontend/node_modules/.package-lock.json ]; then
  (cd frontend && npm ci --no-audit --no-fund)
fi
