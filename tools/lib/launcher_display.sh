# Shell functions shared by tools/run and the window test: a virtual X display, and
# waiting until the launcher window has drawn its settled frame on it. Source this file.

# Starts Xvfb on a free display number and exports DISPLAY; VIRTUAL_DISPLAY_PID holds
# its process id.
start_virtual_display() {
  local number_file
  number_file=$(mktemp)
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$number_file" >/dev/null 2>&1 &
  VIRTUAL_DISPLAY_PID=$!
  local waited=0
  while [ ! -s "$number_file" ]; do
    sleep 0.1
    waited=$((waited + 1))
    if [ "$waited" -ge 100 ] || ! kill -0 "$VIRTUAL_DISPLAY_PID" 2>/dev/null; then
      rm -f "$number_file"
      echo "virtual display: Xvfb did not start" >&2
      return 1
    fi
  done
  export DISPLAY=":$(tr -d '[:space:]' <"$number_file")"
  rm -f "$number_file"
}

stop_virtual_display() {
  if [ -n "${VIRTUAL_DISPLAY_PID:-}" ]; then
    kill "$VIRTUAL_DISPLAY_PID" 2>/dev/null || true
    wait "$VIRTUAL_DISPLAY_PID" 2>/dev/null || true
    VIRTUAL_DISPLAY_PID=
  fi
}

# Number of pixels of exactly the colour `$2` ("rgb(r,g,b)") in the image `$1`.
count_colour() {
  convert "$1" -alpha off -fill black +opaque "$2" -fill white -opaque "$2" -format '%[fx:round(mean*w*h)]' info:
}

# The centre "x y" of the area of exactly the colour `$2` in the image `$1` (the bounding
# box of its pixels); fails when the image has none.
colour_centre() {
  local box
  box=$(convert "$1" -alpha off -fill black +opaque "$2" -trim -format '%w %h %X %Y' info: 2>/dev/null) || return 1
  read -r w h x y <<<"$box"
  [ "$w" -gt 1 ] && [ "$h" -gt 1 ] || return 1
  echo "$((x + w / 2)) $((y + h / 2))"
}

# Takes a screenshot of the whole display into `$1`; succeeds, printing a checksum of its
# pixels, when it shows the launcher's frame: its background and its buttons' colour.
launcher_frame_shot() {
  import -window root "$1" 2>/dev/null &&
    [ "$(count_colour "$1" 'rgb(26,26,28)')" -gt 100000 ] &&
    [ "$(count_colour "$1" 'rgb(140,82,31)')" -gt 500 ] &&
    convert "$1" -alpha off rgb:- | md5sum
}

# Takes screenshots of the whole display into `$1` until the launcher shows its settled
# frame, for at most `$2` seconds: the launcher's frame, and the next screenshot, half a
# second later, is the same. A command after the two arguments ends the wait with status
# 2 as soon as it succeeds (a launcher started with --autostart minimises itself when it
# starts the game).
wait_for_launcher_drawn() {
  local shot="$1" deadline=$((SECONDS + $2)) previous="" current
  shift 2
  mkdir -p "$(dirname "$shot")"
  while [ "$SECONDS" -lt "$deadline" ]; do
    if [ "$#" -gt 0 ] && "$@"; then
      return 2
    fi
    if current=$(launcher_frame_shot "$shot"); then
      [ "$current" = "$previous" ] && return 0
      previous="$current"
    else
      previous=""
    fi
    sleep 0.5
  done
  return 1
}

# Whether the game host of the installation `$1` has started since the file `$2` was
# made: a run log in its logs folder, written since, holds the host's start line.
host_started_since() {
  local log
  for log in "$1"/logs/game-*.log; do
    [ "$log" -nt "$2" ] && grep -qs "qz7_launcher starting" "$log" && return 0
  done
  return 1
}
