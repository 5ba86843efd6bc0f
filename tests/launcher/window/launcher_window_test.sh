#!/usr/bin/env bash
# Window test: starts the launcher from a copy of the distribution folder on a virtual
# display (asking for a game start and the Profiles tab, which an uninstalled game
# ignores), waits until it draws the first-time setup view and saves the screenshot; then
# a second launcher must exit at once with code 0, bringing the minimised first one back,
# and the first one must close cleanly when asked.
# Arguments: source folder, distribution folder, window probe program, work folder,
# screenshot path.
set -euo pipefail
source_dir="$1" dist="$2" probe="$3" work="$4" shot="$5"

# shellcheck source=tools/lib/launcher_display.sh
source "$source_dir/tools/lib/launcher_display.sh"

fail() {
  echo "launcher window test: $*" >&2
  exit 1
}

root="$work/root"
rm -rf "$root"
mkdir -p "$work"
cp -r "$dist" "$root"
cp "$probe" "$work/window_probe.exe"

# A prefix of its own: its desktop process must belong to the virtual display.
export WINEPREFIX="$work/wineprefix" WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"

launcher_pid=
finish() {
  [ -z "$launcher_pid" ] || kill "$launcher_pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  stop_virtual_display
}
trap finish EXIT

start_virtual_display
"$source_dir/cmake/wine-prefix" "$WINEPREFIX" start

wine "$root/QZ7Launcher.exe" --autostart --tab=4 &
launcher_pid=$!
wait_for_launcher_drawn "$shot" 120 || fail "the window was not drawn within 120 s (see $shot)"
echo "launcher window test: screenshot of the first-time setup view: $shot"
[ -f "$root/config/profiles.ini" ] || fail "the first run wrote no profiles.ini"
# A game start saves the settings first: no launcher.ini means nothing was started.
[ ! -f "$root/config/launcher.ini" ] || fail "an uninstalled game was started"

wine "$work/window_probe.exe" minimize || fail "the window could not be minimised"
second_status=0
timeout 60 wine "$root/QZ7Launcher.exe" || second_status=$?
[ "$second_status" -eq 0 ] || fail "the second launcher ended with $second_status"
kill -0 "$launcher_pid" 2>/dev/null || fail "the first launcher ended when the second one started"
wine "$work/window_probe.exe" restored || fail "the second launcher did not restore the first window"

wine "$work/window_probe.exe" close || fail "the window could not be asked to close"
for _ in $(seq 300); do
  kill -0 "$launcher_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$launcher_pid" 2>/dev/null && fail "the first launcher still runs 30 s after it was asked to close"
first_status=0
wait "$launcher_pid" || first_status=$?
launcher_pid=
[ "$first_status" -eq 0 ] || fail "the first launcher ended with $first_status after closing"
