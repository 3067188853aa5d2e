#!/usr/bin/env bash
# The install layout and the .deb of a built tree: `cmake --install` into a temporary prefix, and
# a package made by cpack from the same tree, unpacked with dpkg -x. Each is checked for the
# binary (which must run: --version, --help, and --check-config on the shipped example), the
# example configuration and the systemd user unit naming the installed binary; the package also
# for its declared runtime dependencies, its copyright and changelog, and lintian's verdict (no
# error; lintian is installed by scripts/install-deps.sh, and its part is skipped without it).
#
#   tests/package/check.sh <build directory>
#
# Ends with "N passed, M failed"; exits 77 (skipped) when dpkg-deb or cpack is missing, or when all
# passed but lintian is missing.
set -uo pipefail

build=${1:?usage: check.sh <build directory>}
for tool in dpkg-deb cpack cmake; do
  command -v "$tool" > /dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
passed=0
failed=0
check() {  # check WHAT COMMAND...
  local what=$1
  shift
  if "$@" > "$work/last.out" 2>&1; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL $what"
    sed 's/^/  /' "$work/last.out" | head -20
  fi
}
contains() { grep -qF -- "$2" "$1"; }
# depends_on INFO PACKAGE: the control file's Depends names PACKAGE (with or without a version).
depends_on() { sed -n 's/^ Depends: //p' "$1" | tr ',' '\n' | sed 's/(.*//; s/ //g' | grep -qxF -- "$2"; }
output_is() {  # output_is EXPECTED COMMAND...
  local expected=$1
  shift
  local got
  got=$("$@") || return 1
  [ "$got" = "$expected" ] || { echo "got: $got"; return 1; }
}

# checks_root PREFIX: what an installed prefix must hold, the unit naming PREFIX's binary (as
# systemd will see it: `binary_prefix`, for a package unpacked somewhere other than /).
checks_root() {
  local root=$1 binary_prefix=$2 label=$3
  local bin=$root/bin/quorvane unit=$root/lib/systemd/user/quorvane.service config=$root/share/quorvane/default.yaml
  check "$label: binary installed" test -x "$bin"
  check "$label: --version" output_is "quorvane 0.1.0" "$bin" --version
  check "$label: --help names --check-config" sh -c "'$bin' --help | grep -q -- --check-config"
  check "$label: example configuration installed" test -f "$config"
  check "$label: the example configuration is valid" output_is "Configuration OK: $config" \
    "$bin" --check-config --config "$config"
  check "$label: user unit installed" test -f "$unit"
  check "$label: unit starts the binary on the user's configuration" contains "$unit" \
    "ExecStart=$binary_prefix/bin/quorvane --config %h/.config/quorvane/config.yaml"
  check "$label: unit checks the configuration first" contains "$unit" \
    "ExecStartPre=$binary_prefix/bin/quorvane --check-config --config %h/.config/quorvane/config.yaml"
  check "$label: unit restarts on failure" contains "$unit" "Restart=on-failure"
  check "$label: unit logs to the journal" contains "$unit" "StandardOutput=journal"
  check "$label: unit is wanted by default.target" contains "$unit" "WantedBy=default.target"
  check "$label: copyright installed" contains "$root/share/doc/quorvane/copyright" "Upstream-Name: quorvane"
  check "$label: changelog installed" sh -c "gzip -dc '$root/share/doc/quorvane/changelog.Debian.gz' | grep -q '^quorvane (0.1.0-1) '"
}

# From source: cmake --install into a prefix of its own.
check "cmake --install" cmake --install "$build" --prefix "$work/prefix"
checks_root "$work/prefix" "$work/prefix" "installed"
if command -v systemd-analyze > /dev/null; then
  check "installed: systemd accepts the unit" systemd-analyze verify "$work/prefix/lib/systemd/user/quorvane.service"
fi

# The package: built from the same tree, unpacked into a temporary root.
check "cpack builds a .deb" cpack -G DEB -B "$work/package" --config "$build/CPackConfig.cmake"
deb=$(ls "$work"/package/*.deb 2> /dev/null | head -1)
check "one .deb made" test -n "$deb"
if [ -n "$deb" ]; then
  dpkg-deb -I "$deb" > "$work/info"
  check "package: named quorvane" contains "$work/info" "Package: quorvane"
  check "package: version 0.1.0-1" contains "$work/info" "Version: 0.1.0-1"
  for library in libc6 libstdc++6 libssl3 libfyaml0 libnghttp2-14 libicu72; do
    check "package: depends on $library" depends_on "$work/info" "$library"
  done
  # The tests' HTTP client is libcurl; the binary's is its own.
  check "package: does not depend on libcurl4" sh -c "! sed -n 's/^ Depends: //p' '$work/info' | grep -q libcurl"
  check "dpkg -x" dpkg -x "$deb" "$work/root"
  checks_root "$work/root/usr" "/usr" "package"
  if command -v lintian > /dev/null; then
    # Errors fail the check; warnings (no manual page, say) are shown but pass.
    lintian --no-tag-display-limit "$deb" > "$work/lintian" 2>&1
    check "package: lintian reports no error" sh -c "! grep '^E: ' '$work/lintian'"
    grep '^[EW]: ' "$work/lintian" | sed 's/^/  lintian: /'
  else
    lintian_missing=1
  fi
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ] || exit 1
# Everything else passed, but the package's own check did not run: reported as skipped.
[ -z "${lintian_missing:-}" ] || { echo "skipped: lintian is not installed"; exit 77; }
