#!/usr/bin/env bash
# Runs the benchmarks of the release build (`make bench` builds it first).
set -euo pipefail
cd "$(dirname "$0")/.."
exec ./build/release/bench/quorvane_bench --benchmark_counters_tabular=true "$@"
