#!/bin/bash
# Installs the newest release of each agent CLI on npm into a folder of its own (default
# tests/agents/latest/, ignored by git), beside the pinned ones in tests/agents/node_modules, and
# prints the versions it got. Not part of CI: the newest versions change under a test run's feet.
#
# Usage: install_latest.sh [DIR]
# Then run the agent tests against them with AGENT_CLI_BIN_DIR=DIR/node_modules/.bin (the last
# line printed), or record their screens with
#   record/record_fixtures.sh --cli codex --bin DIR/node_modules/.bin/codex --out /some/folder
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd -P)
DIR=${1:-$HERE/latest}
PACKAGES=(@anthropic-ai/claude-code @openai/codex @google/gemini-cli)
mkdir -p "$DIR"
DIR=$(cd "$DIR" && pwd -P)
cd "$DIR"
# A package.json of its own, so npm installs here and not into the pinned folder above.
[ -f package.json ] || printf '{\n  "name": "tide-loom-agent-tests-latest",\n  "private": true\n}\n' > package.json
specs=()
for p in "${PACKAGES[@]}"; do specs+=("$p@latest"); done
npm install --no-audit --no-fund --save-exact "${specs[@]}"
BIN=$DIR/node_modules/.bin
# --version needs no network or sign-in; a throwaway HOME keeps the CLIs from touching the real one.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for cli in claude codex gemini; do
  printf '%-7s %s\n' "$cli" "$(HOME=$scratch CODEX_HOME=$scratch/.codex "$BIN/$cli" --version 2>/dev/null | head -1)"
done
echo "AGENT_CLI_BIN_DIR=$BIN"
