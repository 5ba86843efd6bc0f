#!/usr/bin/env bash
# Window test of the game host: the distribution's bin folder with the main module's
# stand-in in place of the module (its state file says the overlay is to be seen, Bravo
# mode 2, which counts as on), DejaVu Sans standing in for the system's segoeui.ttf, and the port menu on
# with its test thread. The host opens the menu after a second; F4 closes it, F4 opens it
# again, a click opens its Partner tab, whose gear grid shows stand-in pictures of three
# shapes, and Escape closes it; each state is saved as a screenshot. The pictures must
# keep their aspect, the status overlay must show "AN" in its colour, and the host must
# close cleanly when asked.
# Arguments: source folder, distribution folder, stand-in folder, window probe, font
# file, work folder, screenshot folder.
set -euo pipefail
source_dir="$1" dist="$2" standin="$3" probe="$4" font="$5" work="$6" shots="$7"

# shellcheck source=tools/lib/launcher_display.sh
source "$source_dir/tools/lib/launcher_display.sh"

fail() {
  echo "host window test: $*" >&2
  [ -f "$log" ] && cat "$log" >&2
  exit 1
}

rm -rf "$work"
mkdir -p "$work" "$shots"
bin="$work/bin"
cp -r "$dist/bin" "$bin"
cp "$standin/qz7_main_native.dll" "$bin/qz7_main_native.dll"
printf 'visible=1\nbravo=2\npartner_gear=0\nbravo_key=F9\ngear_key=F6\n' >"$bin/main-module-state.txt"
# Stand-in gear pictures for the first three masks: wide, tall and square, each a colour
# of its own; the equipment file has another mask selected.
icons="$work/icons"
mkdir -p "$icons"
convert -size 256x128 'xc:rgb(230,40,40)' "png24:$icons/4043309057.png"
convert -size 128x256 'xc:rgb(40,40,230)' "png24:$icons/4043309058.png"
convert -size 64x64 'xc:rgb(230,40,230)' "png24:$icons/4043309059.png"
printf '[equipment]\r\nmask=4043309060\r\noutfit=0\r\ntattoo=0\r\n' >"$work/partner-equipment.ini"
cp "$probe" "$work/host_window_probe.exe"
log="$work/host.log"

export WINEPREFIX="$work/wineprefix" WINEARCH=win64 WINEDEBUG=-all
# A fault must fail the run, not end it with exit code 0 in Wine's debugger.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"

host_pid=
finish() {
  [ -z "$host_pid" ] || kill "$host_pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
  stop_virtual_display
}
trap finish EXIT

start_virtual_display
"$source_dir/cmake/wine-prefix" "$WINEPREFIX" start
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

shot() {
  sleep 1  # a few frames after the change
  import -window root "$shots/$1" || fail "no screenshot $1"
  echo "host window test: screenshot $shots/$1"
}

QZ7_PORT_MENU=1 QZ7_PORT_MENU_TEST=1 QZ7_LAUNCHER_LANG=en \
  QZ7_ICON_DIR="$(winepath -w "$icons")" QZ7_PARTNER_CONFIG="$(winepath -w "$work/partner-equipment.ini")" \
  wine "$bin/qz7_launcher.exe" "--log_file=$(winepath -w "$log")" &
host_pid=$!

wait_for_lines "Input active: false" 1 || fail "the test thread did not open the menu"
shot host-menu-open.png
wine "$work/host_window_probe.exe" f4 || fail "no F4"
wait_for_lines "Input active: true" 1 || fail "F4 did not close the menu"
shot host-menu-closed.png
wine "$work/host_window_probe.exe" f4 || fail "no F4"
wait_for_lines "Input active: false" 2 || fail "F4 did not open the menu again"
shot host-menu-reopened.png
# The Partner tab is the only thing in the unselected tab's colour.
partner_tab=$(colour_centre "$shots/host-menu-reopened.png" 'rgb(42,79,130)') || fail "no Partner tab to click"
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

wine "$work/host_window_probe.exe" close || fail "the window could not be asked to close"
for _ in $(seq 300); do
  kill -0 "$host_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$host_pid" 2>/dev/null && fail "the host still runs 30 s after it was asked to close"
status=0
wait "$host_pid" || status=$?
host_pid=
[ "$status" -eq 0 ] || fail "the host ended with $status"
grep -q -F "Title terminated; hard-exiting process." "$log" || fail "the host did not close by its window"

open_sum=$(convert "$shots/host-menu-open.png" -alpha off rgb:- | md5sum)
closed_sum=$(convert "$shots/host-menu-closed.png" -alpha off rgb:- | md5sum)
[ "$open_sum" != "$closed_sum" ] || fail "the open menu looks like the closed one"
# "AN" of the overlay in its green.
on_pixels=$(count_colour "$shots/host-menu-closed.png" 'rgb(89,230,89)')
[ "$on_pixels" -gt 20 ] || fail "the overlay shows no \"AN\" ($on_pixels pixels of its colour)"
echo "host window test: passed"
