#!/usr/bin/env bash
# Window test: starts the launcher from an installation of its own, assembled from the
# build's distribution manifest (never the folder a user runs), on a virtual
# display (asking for a game start and the Profiles tab, which an uninstalled game
# ignores), waits until it draws the first-time setup view and saves the screenshot; a
# tap on Browse... whose press and release arrive together must open the file dialog;
# then a second launcher must exit at once with code 0, bringing the minimised first one back,
# and the first one must close cleanly when asked. Then, with stand-in game files and
# gear pictures in place, the launcher is started once per tab (--tab=<n>) and each tab
# is saved as launcher-tab-<n>.png beside the first screenshot; at last a start with
# --autostart must start the installation's game host.
# Arguments: source folder, distribution manifest, window probe program, work folder,
# screenshot path.
set -euo pipefail
source_dir="$1" manifest="$2" probe="$3" work="$4" shot="$5"

# shellcheck source=tools/lib/recorded_run.sh
source "$source_dir/tools/lib/recorded_run.sh"
# shellcheck source=tools/lib/launcher_display.sh
source "$source_dir/tools/lib/launcher_display.sh"
# shellcheck source=tools/lib/installation.sh
source "$source_dir/tools/lib/installation.sh"
# shellcheck source=tools/lib/window_test.sh
source "$source_dir/tools/lib/window_test.sh"

fail() {
  echo "launcher window test: $*" >&2
  exit 1
}

root="$work/root"
mkdir -p "$work"
assemble_installation "$manifest" "$root"
copy_recorded_program "$probe" "$work/window_probe.exe"

begin_window_test "$source_dir" "$work"

# The launcher is the product, built without the end mark: its exit code 0 is taken as it is.
wine_recorded --no-end-mark "$root/QZ7Launcher.exe" --autostart --tab=4 &
WINDOW_TEST_PID=$!
wait_for_launcher_drawn "$shot" 120 || fail "the window was not drawn within 120 s (see $shot)"
echo "launcher window test: screenshot of the first-time setup view: $shot"
[ -f "$root/config/profiles.ini" ] || fail "the first run wrote no profiles.ini"
# A game start saves the settings first: no launcher.ini means nothing was started.
[ ! -f "$root/config/launcher.ini" ] || fail "an uninstalled game was started"

# A tap on "Browse..." (the only button in the buttons' colour) whose press and release
# arrive within one frame still opens the file dialog.
browse=$(colour_centre "$shot" 'rgb(140,82,31)') || fail "no Browse button in $shot"
# shellcheck disable=SC2086
wine_recorded "$work/window_probe.exe" tap-opens-dialog $browse || fail "a tap on Browse... (at $browse) opened no dialog"

wine_recorded "$work/window_probe.exe" minimize || fail "the window could not be minimised"
second_status=0
wine_recorded --within 60 --no-end-mark "$root/QZ7Launcher.exe" || second_status=$?
[ "$second_status" -eq 0 ] || fail "the second launcher ended with $second_status"
kill -0 "$WINDOW_TEST_PID" 2>/dev/null || fail "the first launcher ended when the second one started"
wine_recorded "$work/window_probe.exe" restored || fail "the second launcher did not restore the first window"

close_window_and_wait "$work/window_probe.exe" close || fail "the first launcher did not close cleanly"

# Stand-in game data: what the installed-state check looks for (the mark of a complete
# install among it), the bindings document (so the Controls tab shows the key tables)
# and gear pictures for the first masks, the first one twice as wide as high.
mkdir -p "$root/game/disc/Data" "$root/game/hd/Data/Xenon" "$root/game/icons"
truncate -s $((0x74000)) "$root/game/disc/Default.xex"
truncate -s $((0x996000)) "$root/game/disc/QZ7.Main.xex"
printf 'toc' >"$root/game/disc/Data/layout.toc"
printf 'manifest' >"$root/game/hd/package.mft"
printf 'bundle' >"$root/game/hd/Data/Xenon/HD.sb"
: >"$root/game/install-complete"
printf '{}\n' >"$root/config/input-bindings.json"
first_mask=$((0xF1000001))
convert -size 128x64 'xc:rgb(40,200,230)' "PNG32:$root/game/icons/$first_mask.png"
for offset in 1 2 3; do
  convert -size 64x64 "xc:rgb($((60 * offset)),90,60)" "PNG32:$root/game/icons/$((first_mask + offset)).png"
done

shots_dir=$(dirname "$shot")
wine_recorded "$work/window_probe.exe" park-pointer || fail "the mouse pointer could not be moved away"
for tab in 0 1 2 3 4 5; do
  tab_shot="$shots_dir/launcher-tab-$tab.png"
  wine_recorded --no-end-mark "$root/QZ7Launcher.exe" "--tab=$tab" &
  WINDOW_TEST_PID=$!
  wait_for_launcher_drawn "$tab_shot" 120 || fail "tab $tab was not drawn within 120 s (see $tab_shot)"
  echo "launcher window test: screenshot of tab $tab: $tab_shot"
  close_window_and_wait "$work/window_probe.exe" close || fail "the launcher of tab $tab did not close cleanly"
done

# Each tab looks different.
distinct=$(for tab in 0 1 2 3 4 5; do
  convert "$shots_dir/launcher-tab-$tab.png" -alpha off rgb:- | md5sum
done | sort -u | wc -l)
[ "$distinct" -eq 6 ] || fail "only $distinct of the six tabs look different"

# The Partner tab keeps the pictures' aspect: the wide one covers about half the area of
# a square one.
wide=$(count_colour "$shots_dir/launcher-tab-3.png" 'rgb(40,200,230)')
square=$(count_colour "$shots_dir/launcher-tab-3.png" 'rgb(60,90,60)')
[ "$square" -gt 400 ] || fail "the square gear picture covers only $square pixels"
[ $((wide * 10)) -gt $((square * 4)) ] && [ $((wide * 10)) -lt $((square * 6)) ] ||
  fail "the wide gear picture covers $wide pixels against $square of a square one"

# With game data in place, a start with --autostart (what Play does) starts the game host
# of the installation, and the wait of tools/run ends with it: its log appears.
started="$work/autostart-started"
touch "$started"
wine_recorded --no-end-mark "$root/QZ7Launcher.exe" --autostart >/dev/null 2>&1 &
WINDOW_TEST_PID=$!
status=0
wait_for_launcher_drawn "$shots_dir/launcher-autostart.png" 120 host_started_since "$root" "$started" || status=$?
[ "$status" -eq 2 ] || fail "the started game wrote no host log within 120 s (wait ended with $status)"
