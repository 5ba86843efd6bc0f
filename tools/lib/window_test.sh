# Shell set-up of the window tests: a Wine prefix of the test's own on a virtual display,
# and the end of what the test started. Source this file after launcher_display.sh and
# recorded_run.sh.

# The program the test runs in the background (a wine_recorded subshell); while it still
# runs when the test ends, the end stops it with the prefix.
WINDOW_TEST_PID=
WINDOW_TEST_PREFIX_SCRIPT=

# Uses the prefix `$2/wineprefix` (its desktop process must belong to the virtual
# display), makes a fault fail the run instead of ending it with exit code 0 in Wine's
# debugger, starts the display and holds the prefix with the source folder `$1`'s script,
# and ends them all when the test exits; a test that passes removes the prefix (about
# 700 MB).
begin_window_test() {
  export WINEPREFIX="$2/wineprefix" WINEARCH=win64 WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
  WINDOW_TEST_PREFIX_SCRIPT="$1/cmake/wine-prefix"
  trap end_window_test EXIT
  start_virtual_display
  "$WINDOW_TEST_PREFIX_SCRIPT" "$WINEPREFIX" hold
}

# A test that failed, or left a program running, ends every program of its prefix;
# otherwise its programs end by themselves and the end waits for them (a stop that
# fails fails the test).
end_window_test() {
  local status=$?
  if [ "$status" -ne 0 ] || { [ -n "$WINDOW_TEST_PID" ] && kill -0 "$WINDOW_TEST_PID" 2>/dev/null; }; then
    [ -z "$WINDOW_TEST_PID" ] || kill "$WINDOW_TEST_PID" 2>/dev/null || true
    wineserver -k 2>/dev/null || true
  fi
  "$WINDOW_TEST_PREFIX_SCRIPT" "$WINEPREFIX" stop || status=1
  stop_virtual_display
  [ "$status" -eq 0 ] || exit "$status"
  rm -rf "$WINEPREFIX"
}

# Asks the window to close with `$@` (a probe and its command), waits up to 30 s for
# WINDOW_TEST_PID to end and fails, saying why on standard error, unless it ended with
# code 0.
close_window_and_wait() {
  local status=0
  wine_recorded "$@" || { echo "the window could not be asked to close" >&2; return 1; }
  for _ in $(seq 300); do
    kill -0 "$WINDOW_TEST_PID" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$WINDOW_TEST_PID" 2>/dev/null; then
    echo "it still runs 30 s after it was asked to close" >&2
    return 1
  fi
  wait "$WINDOW_TEST_PID" || status=$?
  WINDOW_TEST_PID=
  [ "$status" -eq 0 ] || { echo "it ended with $status" >&2; return 1; }
}
