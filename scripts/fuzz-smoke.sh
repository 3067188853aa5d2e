#!/usr/bin/env bash
# Runs every fuzz_* binary of a build directory for a few seconds, seeded from fuzz/corpus/<name>/.
# New inputs go to a scratch directory, so the checked-in seeds stay as they are.
# Usage: scripts/fuzz-smoke.sh <build-dir> <seconds>
set -euo pipefail

build_dir=${1:?usage: fuzz-smoke.sh <build-dir> <seconds>}
seconds=${2:?usage: fuzz-smoke.sh <build-dir> <seconds>}
source_dir=$(cd "$(dirname "$0")/.." && pwd)

mapfile -t targets < <(find "$build_dir" -type f -name 'fuzz_*' -perm -u+x | sort)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz-smoke: no fuzz_* binaries under $build_dir" >&2
  exit 1
fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

status=0
for target in "${targets[@]}"; do
  name=$(basename "$target")
  name=${name#fuzz_}
  corpus="$scratch/$name"
  mkdir -p "$corpus"
  dirs=("$corpus")
  [ -d "$source_dir/fuzz/corpus/$name" ] && dirs+=("$source_dir/fuzz/corpus/$name")
  artifacts="$(cd "$build_dir" && pwd)/fuzz-artifacts/$name/"
  mkdir -p "$artifacts"
  echo "fuzz-smoke: $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
         -artifact_prefix="$artifacts" -print_final_stats=1 "${dirs[@]}"; then
    echo "fuzz-smoke: $name FAILED; the failing input is in $artifacts" >&2
    status=1
  fi
done
exit $status
