#!/bin/sh
# Usage: run.sh /path/to/quorvane
# Installs the pinned SDKs when node_modules is missing or older than the lock file, then runs the
# openai SDK test and the AI SDK test; fails when either fails.
# Exit 77 (skipped) when the SDK cannot be installed, e.g. without access to the npm registry.
set -u
here=$(cd "$(dirname "$0")" && pwd)
node=${NODE:-node}
npm=${NPM:-npm}
if [ $# -ne 1 ]; then
  echo "usage: $0 /path/to/quorvane" >&2
  exit 2
fi

# The lock file itself serves as the lock: builds running side by side must not let one `npm ci`
# delete node_modules under another's install or test run. It is opened read-only, so it stays
# untouched and no untracked file appears.
exec 9<"$here/package-lock.json"
have_flock=0
if command -v flock >/dev/null 2>&1; then have_flock=1; fi
if [ $have_flock -eq 1 ] && ! flock -x -w 90 9; then
  echo "FAIL could not lock $here/package-lock.json within 90 s" >&2
  exit 1
fi
stamp="$here/node_modules/.package-lock.json"
if [ ! -f "$stamp" ] || [ "$here/package-lock.json" -nt "$stamp" ]; then
  # openai 7.x, ai 7.x and @ai-sdk/* declare node >= 22 but run on node 20, which is what Debian 12
  # machines have.
  if ! "$npm" ci --prefix "$here" --no-audit --no-fund --engine-strict=false; then
    echo "SKIP npm ci failed in $here" >&2
    exit 77
  fi
fi
# Shared while testing: installs wait, other test runs do not.
if [ $have_flock -eq 1 ]; then flock -s 9; fi
status=0
"$node" "$here/openai_sdk_test.mjs" "$1" || status=1
"$node" "$here/ai_sdk_test.mjs" "$1" || status=1
exit $status
