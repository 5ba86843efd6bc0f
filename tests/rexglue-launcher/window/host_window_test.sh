#!/usr/bin/env bash
# Window test of the game host as the launcher starts it: an installation assembled from
# the build's distribution manifest, with the main module's stand-in in place of the
# module (its state file says the overlay is to be seen, Bravo mode 2, which counts as
# on), saved settings for an English windowed single-player game, DejaVu Sans standing in
# for the system's segoeui.ttf, and the host started through the launcher's LaunchGame
# with the port menu's test thread passed on. The host opens the menu after a second; F4
# closes it, F4 opens it again, a click opens its Partner tab, whose gear grid shows
# stand-in pictures of three shapes, and Escape closes it; each state is saved as a
# screenshot. The pictures must keep their aspect, the status overlay must show "AN" in
# its colour, and the host must close cleanly when asked.
# Arguments: source folder, distribution manifest, stand-in folder, window probe, launch
# program, font file, work folder, screenshot folder.
set -euo pipefail
source_dir="$1" manifest="$2" standin="$3" probe="$4" launch="$5" font="$6" work="$7" shots="$8"

# shellcheck source=tools/lib/launcher_display.sh
source "$source_dir/tools/lib/launcher_display.sh"
# shellcheck source=tools/lib/installation.sh
source "$source_dir/tools/lib/installation.sh"
# shellcheck source=tools/lib/window_test.sh
source "$source_dir/tools/lib/window_test.sh"

log=
fail() {
  echo "host window test: $*" >&2
  [ -n "$log" ] && [ -f "$log" ] && cat "$log" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work" "$shots"
root="$work/root"
assemble_installation "$manifest" "$root"
cp "$standin/qz7_main_native.dll" "$root/bin/qz7_main_native.dll"
printf 'visible=1\nbravo=2\npartner_gear=0\nbravo_key=F9\ngear_key=F6\n' >"$root/bin/main-module-state.txt"
printf 'language = en\nfullscreen = false\nslot1 = p12345678\n' >"$root/config/launcher.ini"
printf 'p12345678|Player One|E000000012345678\n' >"$root/config/profiles.ini"
# Stand-in gear pictures for the first three masks: wide, tall and square, each a colour
# of its own; the equipment file has another mask selected.
icons="$root/game/icons"
mkdir -p "$icons"
convert -size 256x128 'xc:rgb(230,40,40)' "png24:$icons/4043309057.png"
convert -size 128x256 'xc:rgb(40,40,230)' "png24:$icons/4043309058.png"
convert -size 64x64 'xc:rgb(230,40,230)' "png24:$icons/4043309059.png"
printf '[equipment]\r\nmask=4043309060\r\noutfit=0\r\ntattoo=0\r\n' >"$root/config/partner-equipment.ini"
cp "$probe" "$work/host_window_probe.exe"
cp "$launch" "$work/host_launch.exe"

begin_window_test "$source_dir" "$work"
# The prefix has no fonts folder: the menu's font comes from DejaVu Sans.
fonts="$WINEPREFIX/drive_c/windows/Fonts"
mkdir -p "$fonts"
cp "$font" "$fonts/segoeui.ttf"

# Waits up to 60 s until the log holds `count` lines with `text`.
wait_for_lines() {
  local text="$1" count="$2"
  for _ in $(seq 600); do
    [ "$(grep -c -F -- "$text" "$log" 2>/dev/null)" -ge "$count" ] 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# The centre "x y" of the leftmost area of more than 100 pixels of exactly the colour
# `$2` in the image `$1`; nothing when there is none.
leftmost_colour_centre() {
  convert "$1" -alpha off -fill black +opaque "$2" -fill white -opaque "$2" \
    -define connected-components:verbose=true -connected-components 8 null: |
    awk '$NF == "srgb(255,255,255)" && $4 > 100 { split($2, box, /[x+]/); print box[3], box[1], box[2], box[4] }' |
    sort -n | head -n 1 | awk '{ print $1 + int($2 / 2), $4 + int($3 / 2) }'
}

shot() {
  sleep 1  # a few frames after the change
  import -window root "$shots/$1" || fail "no screenshot $1"
  echo "host window test: screenshot $shots/$1"
}

# Waits up to 60 s for the run's log, which LaunchGame names.
find_run_log() {
  for _ in $(seq 600); do
    log=$(find "$root/logs" -name 'game-*.log' 2>/dev/null | head -n 1)
    [ -n "$log" ] && return 0
    sleep 0.1
  done
  return 1
}

QZ7_PORT_MENU_TEST=1 wine "$work/host_launch.exe" "$(winepath -w "$root")" &
WINDOW_TEST_PID=$!
find_run_log || fail "the launched host wrote no log"

wait_for_lines "Input active: false" 1 || fail "the test thread did not open the menu"
shot host-menu-open.png
wine "$work/host_window_probe.exe" f4 || fail "no F4"
wait_for_lines "Input active: true" 1 || fail "F4 did not close the menu"
shot host-menu-closed.png
wine "$work/host_window_probe.exe" f4 || fail "no F4"
wait_for_lines "Input active: false" 2 || fail "F4 did not open the menu again"
shot host-menu-reopened.png
# The Partner tab is the leftmost area in the unselected tabs' colour (the launcher's
# start wrote quality-of-life.ini, so the Next start tab is shown beside it).
partner_tab=$(leftmost_colour_centre "$shots/host-menu-reopened.png" 'rgb(42,79,130)')
[ -n "$partner_tab" ] || fail "no Partner tab to click"
# shellcheck disable=SC2086
wine "$work/host_window_probe.exe" click-screen $partner_tab || fail "no click on the Partner tab"
partner_shown=
for _ in $(seq 60); do
  import -window root "$shots/host-menu-partner.png" || fail "no screenshot host-menu-partner.png"
  if [ "$(count_colour "$shots/host-menu-partner.png" 'rgb(230,40,40)')" -gt 100 ]; then partner_shown=1; break; fi
  sleep 0.5
done
[ -n "$partner_shown" ] || fail "the Partner tab shows no gear picture"
shot host-menu-partner.png
# Width and height of the area of exactly the colour `$1` in the Partner tab's screenshot.
picture_box() {
  convert "$shots/host-menu-partner.png" -alpha off -fill black +opaque "$1" -trim -format '%w %h' info:
}
# The shown width:height of the picture in colour `$1` must be `$2`:`$3`, within a tenth.
expect_aspect() {
  local w h
  read -r w h <<<"$(picture_box "$1")"
  if [ $((10 * w * $3)) -lt $((9 * h * $2)) ] || [ $((10 * w * $3)) -gt $((11 * h * $2)) ]; then
    fail "the picture in $1 is shown ${w} x ${h}, not $2:$3"
  fi
}
expect_aspect 'rgb(230,40,40)' 2 1
expect_aspect 'rgb(40,40,230)' 1 2
expect_aspect 'rgb(230,40,230)' 1 1
wine "$work/host_window_probe.exe" escape || fail "no Escape"
wait_for_lines "Input active: true" 2 || fail "Escape did not close the menu"

close_window_and_wait "$work/host_window_probe.exe" close || fail "the host did not close cleanly"
grep -q -F "Title terminated; hard-exiting process." "$log" || fail "the host did not close by its window"

open_sum=$(convert "$shots/host-menu-open.png" -alpha off rgb:- | md5sum)
closed_sum=$(convert "$shots/host-menu-closed.png" -alpha off rgb:- | md5sum)
[ "$open_sum" != "$closed_sum" ] || fail "the open menu looks like the closed one"
# "AN" of the overlay in its green.
on_pixels=$(count_colour "$shots/host-menu-closed.png" 'rgb(89,230,89)')
[ "$on_pixels" -gt 20 ] || fail "the overlay shows no \"AN\" ($on_pixels pixels of its colour)"
echo "host window test: passed"
