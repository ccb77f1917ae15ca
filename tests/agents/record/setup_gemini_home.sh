#!/bin/sh
# Prepares a throwaway HOME so the Gemini CLI opens straight into its input box, signed in with
# an API key (GEMINI_API_KEY) and trusting the work folder. Usage: setup_gemini_home.sh HOME WORKDIR
#
# Without these files the CLI first asks how to sign in, then whether to trust the folder (and
# restarts itself after the answer). Updates, usage statistics and the IDE link are off so that
# the stand-in's API is the only traffic.
set -eu
HOME_DIR=$1
WORKDIR=$(cd "$2" && pwd -P)
mkdir -p "$HOME_DIR/.gemini"
cat > "$HOME_DIR/.gemini/settings.json" <<JSON
{
  "security": { "auth": { "selectedType": "gemini-api-key" } },
  "general": { "enableAutoUpdate": false, "enableAutoUpdateNotification": false },
  "privacy": { "usageStatisticsEnabled": false },
  "ide": { "enabled": false }
}
JSON
cat > "$HOME_DIR/.gemini/trustedFolders.json" <<JSON
{ "$WORKDIR": "TRUST_FOLDER" }
JSON
