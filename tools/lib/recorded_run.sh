# Running a Windows program under Wine with the program's own exit code as the result.
# Wine's server ends a process with SIGKILL when its Unix side has not gone about half a
# second after its last thread ended; a slow teardown on a loaded machine meets that, and
# the shell then sees 137 whatever the program returned. The recorder
# (exit_code_record.exe, named by QZ7_EXIT_RECORDER) waits for the program inside Wine
# and writes its code into a file before it ends itself. Source this file.

# Runs the Windows program `$@` under Wine through the recorder and returns its exit
# code (a code that is not 0 but whose low byte is, as 1); says on standard error when
# the code is not 0 or none was recorded. `--within <seconds>` first ends the run after
# that many seconds.
wine_recorded() {
  local limit=()
  if [ "${1:-}" = --within ]; then
    limit=(timeout "$2")
    shift 2
  fi
  local record status=0 code
  record=$(mktemp "${TMPDIR:-/tmp}/qz7-exit-code.XXXXXX") || return 125
  "${limit[@]}" wine "$QZ7_EXIT_RECORDER" "$record" "$@" || status=$?
  code=$(cat "$record")
  rm -f "$record"
  if [ -z "$code" ]; then
    echo "$1: no exit code was recorded (wine ended with $status)" >&2
    [ "$status" -ne 0 ] && return "$status"
    return 125
  fi
  [ "$code" -eq 0 ] && return 0
  echo "$1: ended with exit code $code" >&2
  [ $((code & 255)) -ne 0 ] && return $((code & 255))
  return 1
}
