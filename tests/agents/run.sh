#!/usr/bin/env bash
# make agents-check: installs the pinned agents when needed, then runs the scripted sessions.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
binary="$(realpath "${1:?usage: run.sh <quorvane binary>}")"

command -v node >/dev/null || { echo "agents-check: node (>= 20) is required" >&2; exit 1; }

# npm ci wipes node_modules first, so two concurrent runs must not interleave.
(
  flock -w 600 9 || { echo "agents-check: timed out waiting for the install lock" >&2; exit 1; }
  stamp="$here/node_modules/.package-lock.json"
  if [[ ! -f "$stamp" || "$here/package-lock.json" -nt "$stamp" ]]; then
    # No lifecycle scripts: they would fetch prebuilt binaries this check has no use for. Codex's
    # native binary comes in an optional dependency for this platform, so optional ones stay in.
    (cd "$here" && timeout 600 npm ci --ignore-scripts --include=optional --no-audit --no-fund --loglevel=error)
  fi
) 9<"$here/package-lock.json"

exec timeout 290 node "$here/agent_check.mjs" "$binary"
