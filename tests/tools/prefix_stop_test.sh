#!/usr/bin/env bash
# The stop of a held Wine prefix waits for a program that still runs in it instead of
# ending it: a program that ends only when its input ends, and whose input ends only
# after the stop has let the prefix's keeper go, reports its own exit code, and the stop
# returns only after it. A prefix of its own, removed when the test passes.
# Arguments: source folder, exit code recorder, work folder.
set -euo pipefail
source_dir="$1" work="$3"
export QZ7_EXIT_RECORDER="$2"
# shellcheck source=tools/lib/recorded_run.sh
source "$source_dir/tools/lib/recorded_run.sh"
prefix_script="$source_dir/cmake/wine-prefix"
export WINEPREFIX="$work/wineprefix" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"

fail() {
  echo "prefix stop test: $*" >&2
  wineserver -k 2>/dev/null || true
  exit 1
}

# Waits up to 120 s for the command `$@` to succeed.
wait_until() {
  for _ in $(seq 1200); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}
ended() { ! kill -0 "$1" 2>/dev/null; }

rm -rf "$work"
mkdir -p "$work"
"$prefix_script" "$WINEPREFIX" hold
writer=$(cat "$WINEPREFIX/qz7-keeper.writer")
mkfifo "$work/input"
wine_recorded cmd.exe /c "echo running&set /p line=&exit 5" <"$work/input" >"$work/output" 2>&1 &
program=$!
exec 3>"$work/input"
wait_until grep -qs running "$work/output" || fail "the program did not start"

"$prefix_script" "$WINEPREFIX" stop 3>&- &
stop=$!
wait_until ended "$writer" || fail "the stop did not let the keeper go"
kill -0 "$stop" 2>/dev/null || fail "the stop returned while a program of the prefix still ran"
exec 3>&-
status=0
wait "$program" || status=$?
[ "$status" -eq 5 ] || fail "the program ended with $status, not 5: $(cat "$work/output")"
wait "$stop" || fail "the stop failed"
rm -rf "$work"
echo "prefix stop test: passed"
