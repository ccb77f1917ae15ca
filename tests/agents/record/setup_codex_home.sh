#!/bin/sh
# Prepares a throwaway CODEX_HOME so the Codex CLI opens straight into its input box, talking to
# the stand-in Responses API. Usage: setup_codex_home.sh CODEX_HOME WORKDIR PORT
#
# The built-in "openai" provider insists on a sign-in and on the real host, so the stand-in is
# a provider of its own, keyed by OPENAI_API_KEY. Without the rest the CLI first shows the
# "Meet GPT-6 Sol" model screen and asks whether to trust the folder.
# The folder must not lie under /tmp: the CLI then warns that it cannot make its helper links.
set -eu
CODEX_HOME=$1
WORKDIR=$(cd "$2" && pwd -P)
PORT=$3
mkdir -p "$CODEX_HOME"
cat > "$CODEX_HOME/config.toml" <<TOML
model = "gpt-5.5"
model_provider = "standin"
approval_policy = "on-request"
sandbox_mode = "workspace-write"

[model_providers.standin]
name = "Stand-in"
base_url = "http://127.0.0.1:$PORT/v1"
env_key = "OPENAI_API_KEY"
wire_api = "responses"
request_max_retries = 2
stream_max_retries = 2

[projects."$WORKDIR"]
trust_level = "trusted"

[notice.model_migrations]
"gpt-5.5" = "gpt-6-sol"

[tui]
screen_reader_detection_done = true

[tui.model_availability_nux]
"gpt-6.1-sol" = 1
TOML
