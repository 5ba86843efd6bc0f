#!/usr/bin/env bash
# Window test of the game host as the launcher starts it: an installation whose folder
# name is not ASCII, assembled from the build's distribution manifest, with the main
# module's stand-in in place of the module (its state file says the overlay is to be
# seen, both switches on, Bravo mode as 2), the runtime's label-checking build in place
# of the runtime, saved settings for an English windowed single-player game, DejaVu Sans
# standing in for the system's segoeui.ttf, and the host started through the launcher's
# LaunchGame with the port menu's test thread passed on.
#
# The host opens the menu after a second; F4 closes it (the status overlay shows its
# columns apart), F4 opens it again, and each of its three tabs is shown, the Partner
# tab with stand-in pictures of three shapes that must keep their aspect. With the
# overlay gone and the framework's debug overlay open (F3), a mouse click on Resume
# closes the menu and the game gets its input back. At 640 x 360 the three tabs are
# shown again. No label of a tab may be cut at either size, and the host must close
# cleanly when asked. Every screenshot is taken at the settled frame of the state it
# shows, into the screenshot folder. The German run, whose labels are the longest, has
# the drawer's built-in font in place of a missing menu font; each language is a test of
# its own, with its own installation, prefix and display.
# Arguments: source folder, distribution manifest, stand-in folder, label-checking
# runtime, window probe, launch program, font file, work folder, screenshot folder,
# language ("en" or "de").
set -euo pipefail
source_dir="$1" manifest="$2" standin="$3" label_runtime="$4" probe="$5" launch="$6" font="$7" work="$8" shots="$9"
language="${10}"
case "$language" in
  en | de) ;;
  *) echo "host window test: unknown language \"$language\"" >&2; exit 2 ;;
esac

# shellcheck source=tools/lib/recorded_run.sh
source "$source_dir/tools/lib/recorded_run.sh"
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
root="$work/Spiele Ä 游戏"
assemble_installation "$manifest" "$root"
cp "$standin/qz7_main_native.dll" "$root/bin/qz7_main_native.dll"
cp "$label_runtime" "$root/bin/rexruntime.dll"
state="$root/bin/main-module-state.txt"
printf 'visible=1\nbravo=2\npartner_gear=1\nbravo_key=F9\ngear_key=F6\n' >"$state"
printf 'language = %s\nfullscreen = false\nslot1 = p12345678\n' "$language" >"$root/config/launcher.ini"
printf 'p12345678|Player One|E000000012345678\n' >"$root/config/profiles.ini"
# Stand-in gear pictures for the first three masks: wide, tall and square, each a colour
# of its own; the equipment file has another mask selected.
icons="$root/game/icons"
mkdir -p "$icons"
convert -size 256x128 'xc:rgb(230,40,40)' "png24:$icons/4043309057.png"
convert -size 128x256 'xc:rgb(40,40,230)' "png24:$icons/4043309058.png"
convert -size 64x64 'xc:rgb(230,40,230)' "png24:$icons/4043309059.png"
printf '[equipment]\r\nmask=4043309060\r\noutfit=0\r\ntattoo=0\r\n' >"$root/config/partner-equipment.ini"
copy_recorded_program "$probe" "$work/host_window_probe.exe"
copy_recorded_program "$launch" "$work/host_launch.exe"

begin_window_test "$source_dir" "$work"
# The prefix has no fonts folder: the English menu's font comes from DejaVu Sans.
if [ "$language" = en ]; then
  fonts="$WINEPREFIX/drive_c/windows/Fonts"
  mkdir -p "$fonts"
  cp "$font" "$fonts/segoeui.ttf"
fi

probe() { wine_recorded "$work/host_window_probe.exe" "$@" || fail "the probe could not do: $*"; }

# Waits up to 60 s until the log holds `count` lines with `text`.
wait_for_lines() {
  local text="$1" count="$2"
  for _ in $(seq 600); do
    [ "$(grep -c -F -- "$text" "$log" 2>/dev/null)" -ge "$count" ] 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# Number of lines of the log with `text`.
lines_with() { grep -c -F -- "$1" "$log" || true; }

# The boxes "x y w h" of the areas of more than 20 pixels of exactly the colour `$2` in
# the image `$1`, left to right.
colour_boxes() {
  convert "$1" -alpha off -fill black +opaque "$2" -fill white -opaque "$2" \
    -define connected-components:verbose=true -connected-components 8 null: |
    awk '$NF == "srgb(255,255,255)" && $4 > 20 { split($2, box, /[x+]/); print box[3], box[4], box[1], box[2] }' |
    sort -n
}

# The centre "x y" of the largest area of exactly the colour `$2` in the image `$1`.
largest_colour_centre() {
  colour_boxes "$1" "$2" | awk '{ print $3 * $4, $1 + int($3 / 2), $2 + int($4 / 2) }' | sort -n | tail -n 1 |
    awk '{ print $2, $3 }'
}

# Takes screenshots into `$shots/$1` until one is the same as the one half a second
# before it and the command `$2...` accepts it (given the file): the frame has settled in
# the state the test waits for. At most 60 s.
settled_shot() {
  local name="$1" file="$shots/$1" previous="" current
  shift
  for _ in $(seq 120); do
    if import -window root "$file" 2>/dev/null; then
      current=$(convert "$file" -alpha off rgb:- | md5sum)
      if [ "$current" = "$previous" ] && "$@" "$file"; then
        echo "host window test: screenshot $file"
        return 0
      fi
      previous="$current"
    else
      previous=""
    fi
    sleep 0.5
  done
  fail "no settled frame for $name"
}

# Screenshot predicates.
unselected_tab='rgb(42,79,130)'
selected_tab='rgb(51,105,173)'
overlay_on='rgb(89,230,89)'
has_colour() { [ "$(count_colour "$3" "$2")" -gt "$1" ]; }
lacks_colour() { [ "$(count_colour "$2" "$1")" -eq 0 ]; }
menu_shown() { has_colour 100 "$unselected_tab" "$1"; }
menu_closed() { lacks_colour "$unselected_tab" "$1" && has_colour 20 "$overlay_on" "$1"; }

# Waits up to 60 s for the run's log, which LaunchGame names (the logs of an earlier run
# are moved away first).
find_run_log() {
  for _ in $(seq 600); do
    log=$(find "$root/logs" -name 'game-*.log' 2>/dev/null | head -n 1)
    [ -n "$log" ] && return 0
    sleep 0.1
  done
  return 1
}

# The menu's tabs in the image `$1`, left to right, each as "x y" of its centre and "u" or
# "s" for unselected and selected: the areas in the tab colours in the row of the
# unselected tabs, above the line under the tabs (in the selected tab's colour).
tabs_in() {
  local row top height
  row=$(colour_boxes "$1" "$unselected_tab" | awk '$3 * $4 > 100 { print $2, $4; exit }')
  [ -n "$row" ] || return 0
  read -r top height <<<"$row"
  convert "$1" -crop "x$((height - 5))+0+$top" +repage "$work/tab-row.png"
  { colour_boxes "$work/tab-row.png" "$unselected_tab" | sed 's/$/ u/'
    colour_boxes "$work/tab-row.png" "$selected_tab" | sed 's/$/ s/'; } |
    awk -v top="$top" '$3 * $4 > 50 { print $1 + int($3 / 2), top + $2 + int($4 / 2), $5 }' | sort -n
}
# Tab `$1` (1 General, 2 Partner, 3 Next start) is the selected one in the image `$2`.
tab_selected() {
  local tabs
  tabs=$(tabs_in "$2")
  [ "$(awk -v n="$1" 'NR == n { print $3 }' <<<"$tabs")" = s ] && [ "$(grep -c . <<<"$tabs")" -eq 3 ]
}
# Tab `$1` is selected in the image `$4`, and the label check saw its label `$2` at the
# size `$3`.
tab_shown() { tab_selected "$1" "$4" && [ "$(lines_with "label check $3: \"$2\"")" -gt 0 ]; }

# Clicks tab `$1` of the screenshot `$2`, then moves the pointer off the menu.
click_tab() {
  local at
  at=$(tabs_in "$shots/$2" | awk -v n="$1" 'NR == n { print $1, $2 }')
  [ -n "$at" ] || fail "no tab $1 to click in $2"
  # shellcheck disable=SC2086
  probe click-screen $at
  probe move 2 2
}

# The three tabs at the size `$1` ("1280x720"), from the menu shown in `$2`, each
# screenshot named after the tab and `$3`; `$4`, `$5` and `$6` are a label of the
# General, Partner and Next start tabs in the language shown.
show_three_tabs() {
  local size="$1" shown="$2" suffix="$3"
  click_tab 1 "$shown"
  settled_shot "host-menu-general$suffix.png" tab_shown 1 "$4" "$size"
  click_tab 2 "host-menu-general$suffix.png"
  settled_shot "host-menu-partner$suffix.png" tab_shown 2 "$5" "$size"
  click_tab 3 "host-menu-partner$suffix.png"
  settled_shot "host-menu-next-start$suffix.png" tab_shown 3 "$6" "$size"
}

# No label is cut at either size, and the labels `$@` were each checked at both.
expect_labels_whole() {
  if grep -F "label check" "$log" | grep -q -E "is cut"; then
    fail "labels are cut: $(grep -F "label check" "$log" | grep -E "is cut")"
  fi
  local size label
  for size in 1280x720 640x360; do
    for label in "$@"; do
      [ "$(lines_with "label check $size: \"$label\" fits")" -eq 1 ] || fail "\"$label\" was not checked at $size"
    done
  done
}

# The overlay's rows in the screenshot `$1`: "<leftmost green x> <rightmost white x>" for
# each row that shows "AN", from its top-left 800 x 300 pixels.
overlay_rows() {
  convert "$1" -alpha off -crop 800x300+0+0 +repage -depth 8 txt:- | tail -n +2 | awk '
    {
      split($1, at, /[,:]/); x = at[1] + 0; y = at[2] + 0
      split($2, c, /[(),]/); r = c[2] + 0; g = c[3] + 0; b = c[4] + 0
      if (g >= 150 && g > r + 60 && g > b + 60 && (!(y in green) || green[y] > x)) green[y] = x
      if (r >= 200 && g >= 200 && b >= 200 && (!(y in white) || white[y] < x)) white[y] = x
    }
    END {
      rows = 0; last = -10
      for (y = 0; y < 300; y++) {
        if (!(y in green)) continue
        if (y > last + 3) { rows++; top[rows] = y; left[rows] = green[y] }
        if (green[y] < left[rows]) left[rows] = green[y]
        bottom[rows] = y; last = y
      }
      for (i = 1; i <= rows; i++) {
        right = -1
        for (y = top[i]; y <= bottom[i]; y++) if ((y in white) && white[y] > right) right = white[y]
        print left[i], right
      }
    }'
}
# Both rows show "AN", each after the whole of its label.
expect_overlay_columns() {
  local rows=0 green white
  while read -r green white; do
    rows=$((rows + 1))
    [ "$white" -lt "$((green - 2))" ] || fail "the overlay draws \"AN\" over its label in $1 (label to $white, \"AN\" from $green)"
  done < <(overlay_rows "$shots/$1")
  [ "$rows" -eq 2 ] || fail "the overlay shows \"AN\" in $rows rows of $1, not 2"
}
# Width and height of the area of exactly the colour `$1` in the pictures screenshot.
picture_box() {
  convert "$shots/host-menu-pictures.png" -alpha off -fill black +opaque "$1" -trim -format '%w %h' info:
}
# The shown width:height of the picture in colour `$1` must be `$2`:`$3`, within a tenth.
expect_aspect() {
  local w h
  read -r w h <<<"$(picture_box "$1")"
  if [ $((10 * w * $3)) -lt $((9 * h * $2)) ] || [ $((10 * w * $3)) -gt $((11 * h * $2)) ]; then
    fail "the picture in $1 is shown ${w} x ${h}, not $2:$3"
  fi
}
start_host() {
  QZ7_PORT_MENU_TEST=1 wine_recorded "$work/host_launch.exe" "$(winepath -w "$root")" &
  WINDOW_TEST_PID=$!
  find_run_log || fail "the launched host wrote no log in the installation's logs folder"
  wait_for_lines "Input active: false" 1 || fail "the test thread did not open the menu"
}

close_host() {
  close_window_and_wait "$work/host_window_probe.exe" close || fail "the host did not close cleanly"
  grep -q -F "Title terminated; hard-exiting process." "$log" || fail "the host did not close by its window"
}

# English, with the menu font.
english_run() {
  start_host
  settled_shot host-menu-open.png menu_shown
  probe f4
  wait_for_lines "Input active: true" 1 || fail "F4 did not close the menu"
  settled_shot host-overlay.png menu_closed
  expect_overlay_columns host-overlay.png
  open_sum=$(convert "$shots/host-menu-open.png" -alpha off rgb:- | md5sum)
  closed_sum=$(convert "$shots/host-overlay.png" -alpha off rgb:- | md5sum)
  [ "$open_sum" != "$closed_sum" ] || fail "the open menu looks like the closed one"

  probe f4
  wait_for_lines "Input active: false" 2 || fail "F4 did not open the menu again"
  settled_shot host-menu-reopened.png menu_shown
  # The launcher's start wrote quality-of-life.ini, so the Next start tab is shown beside
  # the other two.
  click_tab 2 host-menu-reopened.png
  settled_shot host-menu-pictures.png has_colour 100 'rgb(230,40,40)'
  expect_aspect 'rgb(230,40,40)' 2 1
  expect_aspect 'rgb(40,40,230)' 1 2
  expect_aspect 'rgb(230,40,230)' 1 1
  show_three_tabs 1280x720 host-menu-pictures.png "" "Mouse sensitivity" "Bravo mode" "Dialogue branch fix"
  probe escape
  wait_for_lines "Input active: true" 2 || fail "Escape did not close the menu"

  # Without the status overlay no dialog of the host's draws while the menu is closed; the
  # framework's debug overlay stays open while the menu closes under the mouse.
  printf 'visible=0\nbravo=2\npartner_gear=1\nbravo_key=F9\ngear_key=F6\n' >"$state"
  settled_shot host-no-overlay.png lacks_colour "$overlay_on"
  probe f3
  wait_for_lines "bind_debug_overlay: debug overlay shown" 1 || fail "F3 did not show the framework's overlay"
  probe f4
  wait_for_lines "Input active: false" 3 || fail "F4 did not open the menu a third time"
  settled_shot host-menu-beside-debug-overlay.png menu_shown
  # Resume is the largest area in the buttons' colour.
  resume=$(largest_colour_centre "$shots/host-menu-beside-debug-overlay.png" 'rgb(34,68,108)')
  [ -n "$resume" ] || fail "no Resume button to click"
  # shellcheck disable=SC2086
  probe click-screen $resume
  wait_for_lines "Input active: true" 3 || fail "the game got no input after Resume was clicked beside a framework dialog"
  probe f3

  # 640 x 360, the smallest window the launcher starts, where the overlay and the menu
  # overlap: the tabs are shown without the overlay.
  printf 'visible=0\nbravo=2\npartner_gear=1\nbravo_key=F9\ngear_key=F6\n' >"$state"
  probe resize 640 360
  probe f4
  wait_for_lines "Input active: false" 4 || fail "F4 did not open the menu at 640 x 360"
  settled_shot host-menu-640x360.png tab_shown 3 "Dialogue branch fix" 640x360
  show_three_tabs 640x360 host-menu-640x360.png "-640x360" "Mouse sensitivity" "Bravo mode" "Dialogue branch fix"
  probe move 630 350  # off the menu and the overlay, which would keep the mouse
  probe f4
  wait_for_lines "Input active: true" 4 || fail "F4 did not close the menu at 640 x 360"
  printf 'visible=1\nbravo=2\npartner_gear=1\nbravo_key=F9\ngear_key=F6\n' >"$state"
  settled_shot host-overlay-640x360.png menu_closed
  expect_overlay_columns host-overlay-640x360.png
  close_host
  expect_labels_whole "General" "Partner" "Next start" "Resume (F4)" "Mouse sensitivity" "Invert gun Y axis" \
    "Mute audio" "Bravo mode" "Custom gear for the AI partner" "Mask 04" "60 FPS (experimental)"
}

# German, without the menu font.
german_run() {
  printf 'visible=0\nbravo=2\npartner_gear=1\nbravo_key=F9\ngear_key=F6\n' >"$state"
  start_host
  grep -q -F "no usable font" "$log" && fail "a missing menu font is reported as damaged"
  settled_shot host-menu-de.png menu_shown
  show_three_tabs 1280x720 host-menu-de.png "-de" "Maus-Empfindlichkeit" "Bravo-Modus" "Dialogzweig-Fix"
  probe resize 640 360
  settled_shot host-menu-de-640x360.png tab_shown 3 "Dialogzweig-Fix" 640x360
  show_three_tabs 640x360 host-menu-de-640x360.png "-de-640x360" "Maus-Empfindlichkeit" "Bravo-Modus" "Dialogzweig-Fix"
  probe move 630 350
  probe f4
  wait_for_lines "Input active: true" 1 || fail "F4 did not close the German menu"
  printf 'visible=1\nbravo=2\npartner_gear=1\nbravo_key=F9\ngear_key=F6\n' >"$state"
  settled_shot host-overlay-de-640x360.png menu_closed
  expect_overlay_columns host-overlay-de-640x360.png
  close_host
  expect_labels_whole "Allgemein" "Partner" "Ab Neustart" "Weiterspielen (F4)" "Maus-Empfindlichkeit" \
    "Geschütz Y-Achse umkehren" "Ton stumm" "Bravo-Modus" "Eigene Ausrüstung für den KI-Partner" "Mask 04" \
    "Ausrüstungs-Ladefix" "60 FPS (experimentell)"
}

if [ "$language" = en ]; then english_run; else german_run; fi
echo "host window test: passed"
