#!/usr/bin/env bash
# An installation whose root path is 300 characters long, past MAX_PATH, assembled from
# the build's distribution manifest: the long-root test program, put into the root as
# the launcher lies there, finds its folders there and installs the game, its mark and
# the settings into it; the game host in the root's bin reads its configuration file
# beside it (which names the host's log in the root's logs). Nothing is written outside
# the root. CreateProcessW (Wine's as Windows') starts no program whose path is longer
# than 259 characters, so the exit code recorder cannot run these two: each is started
# from the Unix side, and judged by the files it writes.
# Arguments: source folder, Wine prefix, distribution manifest, long-root test program,
# work folder.
set -euo pipefail
source_dir="$1" prefix="$2" manifest="$3" program="$4" work="$5"

# shellcheck source=tools/lib/installation.sh
source "$source_dir/tools/lib/installation.sh"

export WINEPREFIX="$prefix" WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"

fail() {
  echo "long root test: $*" >&2
  exit 1
}

# The Windows path of a Unix path: Wine's drive Z: is the Unix root.
windows_path() {
  local path="Z:$1"
  printf '%s' "${path//\//\\}"
}

rm -rf "$work"
chain="$work/chain" out="$work/out"
mkdir -p "$chain" "$out"
root="$chain"
while [ $((300 - ${#root} - 2)) -gt 102 ]; do root="$root/$(printf 'r%.0s' {1..100})"; done
root="$root/$(printf 'q%.0s' $(seq $((300 - ${#root} - 3))))"
windows_root=$(windows_path "$root")
[ "${#windows_root}" -eq 300 ] || fail "the root is ${#windows_root} characters long, not 300"
assemble_installation "$manifest" "$root"

# The test program lies in the root as the launcher does, with the DLLs it imports.
cp "$program" "$root/"
for dll in libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll qz7_end_mark.dll; do
  cp "$(dirname "$program")/$dll" "$root/"
done
report="$out/long-root.xml"
QZ7_TEST_ROOT="$windows_root" wine "$root/$(basename "$program")" "--gtest_output=xml:$(windows_path "$report")" \
  >"$out/long-root.txt" 2>&1 || true
[ -f "$report" ] || fail "the test program wrote no report: $(cat "$out/long-root.txt")"
grep -q '<testsuites tests="2" failures="0" disabled="0" errors="0"' "$report" ||
  fail "the test program failed: $(cat "$out/long-root.txt")"

# The host reads qz7_launcher.toml beside it; without a display it cannot open its
# window and ends, its log written where the file says.
log="$root/logs/from-config.log"
printf 'log_file = %s\n' "$(windows_path "$log")" >"$root/bin/qz7_launcher.toml"
env -u DISPLAY wine "$root/bin/qz7_launcher.exe" >"$out/host.txt" 2>&1 || true
[ -f "$log" ] || fail "the host did not read its configuration file: $(cat "$out/host.txt")"
grep -q 'qz7_launcher starting' "$log" || fail "the host's log lacks its start: $(cat "$log")"
if grep -q "own path cannot be read" "$log"; then fail "the host could not read its path: $(cat "$log")"; fi

# Outside the root there are only the folders that lead to it.
while IFS= read -r item; do
  [ -d "$item" ] && [[ "$root" == "$item"/* ]] || fail "written outside the root: $item"
done < <(find "$chain" -mindepth 1 \( -path "$root" -prune \) -o -print)
rm -rf "$work"
