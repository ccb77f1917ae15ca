#!/bin/sh
# Pre-onboards a throwaway HOME so the Claude Code CLI opens straight into its input box.
# Usage: setup_home.sh HOME_DIR KEY WORKDIR VERSION
#
# Without these files the CLI first shows the theme picker, "use this API key?" (answer: No by
# default), "trust this folder?" and the auto-mode nudge, and it starts in auto mode, where
# Bash would not ask before running. VERSION is the CLI's own, so it shows no release notes.
set -eu
HOME_DIR=$1
KEY=$2
WORKDIR=$(cd "$3" && pwd -P)  # the CLI keys projects by real path
VERSION=$4
mkdir -p "$HOME_DIR/.claude"
# The CLI remembers an approved key by its last 20 characters.
KEY_TAIL=$(printf '%s' "$KEY" | tail -c 20)
cat > "$HOME_DIR/.claude.json" <<JSON
{
  "hasCompletedOnboarding": true,
  "lastOnboardingVersion": "$VERSION",
  "numStartups": 1,
  "hasSeenAutoDefaultNudge": true,
  "officialMarketplaceAutoInstallAttempted": true,
  "officialMarketplaceAutoInstalled": false,
  "lastReleaseNotesSeen": "$VERSION",
  "lastClawdEntranceVersion": "$VERSION",
  "customApiKeyResponses": { "approved": ["$KEY_TAIL"], "rejected": [] },
  "projects": {
    "$WORKDIR": {
      "hasTrustDialogAccepted": true,
      "hasCompletedProjectOnboarding": true,
      "projectOnboardingSeenCount": 1,
      "allowedTools": []
    }
  }
}
JSON
# "default" mode: the CLI asks before Bash runs, which is what the permission fixtures need.
cat > "$HOME_DIR/.claude/settings.json" <<JSON
{
  "theme": "dark",
  "permissions": { "defaultMode": "default" }
}
JSON
