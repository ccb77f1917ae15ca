#!/bin/sh
# Installs the tide-loom executable for this machine from a TideLoom daemon's download directory.
# Usage: curl -fsSL http://<host>/install.sh | TIDE_LOOM_HOST=http://<host> sh
set -eu

host="${TIDE_LOOM_HOST:-http://127.0.0.1:9090}"
host="${host%/}"
bin_dir="${HOME:?HOME is not set}/.local/bin"

fail() {
  echo "tide-loom install: $*" >&2
  exit 1
}

os=$(uname -s | tr '[:upper:]' '[:lower:]')
case "$os" in
  darwin | linux) ;;
  *) fail "unsupported operating system: $os" ;;
esac

arch=$(uname -m)
case "$arch" in
  x86_64 | amd64) arch=amd64 ;;
  arm64 | aarch64) arch=arm64 ;;
  *) fail "unsupported architecture: $arch" ;;
esac

command -v curl >/dev/null 2>&1 || fail "curl is required"

url="$host/dist/tide-loom-$os-$arch"
mkdir -p "$bin_dir"
# Download beside the target and rename, so a failed download never leaves half a binary.
tmp="$bin_dir/.tide-loom.download.$$"
trap 'rm -f "$tmp"' EXIT INT TERM
echo "Downloading $url"
curl -fsSL -o "$tmp" "$url" || fail "download failed: $url"
chmod +x "$tmp"
mv -f "$tmp" "$bin_dir/tide-loom"
trap - EXIT INT TERM

echo "Installed $bin_dir/tide-loom"
case ":${PATH:-}:" in
  *":$bin_dir:"*) ;;
  *) echo "Add it to your PATH:  export PATH=\"$bin_dir:\$PATH\"" ;;
esac
cat <<NEXT

Next steps:
  tide-loom start    # run the daemon in the background
  tide-loom token    # print the access token
  tide-loom ui       # open the Cockpit in the browser
NEXT
