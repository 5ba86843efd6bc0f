# Running a Windows program under Wine with the program's own exit code as the result.
# Wine's server ends a process with SIGKILL when its Unix side has not gone about half a
# second after its last thread ended; a slow teardown on a loaded machine meets that, and
# the shell then sees 137 whatever the program returned. The recorder
# (exit_code_record.exe, named by QZ7_EXIT_RECORDER) waits for the program inside Wine
# and writes its code into a file before it ends itself. A program killed from outside
# hands the recorder exit code 0 under Wine: the recorder takes a 0 only with the mark
# the program leaves at its own end (tests/runner/end_mark.cpp, an event named after the
# recorder and the program, never one that existed before), and outside_signals.so
# beside the recorder, preloaded into the run's Wine processes, makes a fault signal sent
# from outside end the program instead of cutting short only the call it is in. Source
# this file.

# Times wine_recorded starts Wine, and the pause between two of them, while Wine fails
# before the recorder began.
RECORDED_RUN_TRIES=4
RECORDED_RUN_PAUSE=1

# Runs the Windows program `$@` under Wine through the recorder and returns its exit
# code (a code that is not 0 but whose low byte is, as 1); says on standard error when
# the code is not 0 or none was recorded. `--within <seconds>` first ends each run after
# that many seconds; `--no-end-mark` takes a 0 of a program built without the end mark as
# it is (a kill cannot be told from it). A Wine that exits by itself before the recorder
# began (so before the program could start) is started again, saying so on standard error.
wine_recorded() {
  local limit=() recorder_options=()
  while :; do
    case "${1:-}" in
      --within) limit=(timeout "$2"); shift 2 ;;
      --no-end-mark) recorder_options=(--no-end-mark); shift ;;
      *) break ;;
    esac
  done
  local signals="${QZ7_EXIT_RECORDER%/*}/outside_signals.so"
  if [ ! -f "$signals" ]; then
    echo "$1: $signals, which the recorder's runs preload, is missing" >&2
    return 125
  fi
  local record status tries code
  record=$(mktemp "${TMPDIR:-/tmp}/qz7-exit-code.XXXXXX") || return 125
  for ((tries = 1; ; tries++)); do
    status=0
    LD_PRELOAD="$signals${LD_PRELOAD:+:$LD_PRELOAD}" "${limit[@]}" \
      wine "$QZ7_EXIT_RECORDER" "${recorder_options[@]}" "$record" "$@" || status=$?
    if [ -s "$record" ] || [ "$tries" -eq "$RECORDED_RUN_TRIES" ] || ! wine_failed_by_itself "$status" "${#limit[@]}"; then
      break
    fi
    echo "$1: wine exited $status before the recorder began; starting it again (try $((tries + 1)) of $RECORDED_RUN_TRIES)" >&2
    sleep "$RECORDED_RUN_PAUSE"
  done
  code=$(cat "$record")
  rm -f "$record"
  if [[ ! "$code" =~ ^[0-9]+$ ]]; then
    if [ -z "$code" ]; then
      echo "$1: wine exited $status before the program ran" >&2
    else
      echo "$1: no exit code was recorded (wine ended with $status)" >&2
    fi
    [ "$status" -ne 0 ] && return "$status"
    return 125
  fi
  [ "$code" -eq 0 ] && return 0
  echo "$1: ended with exit code $code" >&2
  [ $((code & 255)) -ne 0 ] && return $((code & 255))
  return 1
}

# Wine's status `$1` is an exit of its own: not a signal's (128 and above), not the
# shell's for a command it could not run (126, 127), nor, with a time limit (`$2` not 0),
# the limit's (124).
wine_failed_by_itself() {
  [ "$1" -ge 1 ] && [ "$1" -le 125 ] && { [ "$2" -eq 0 ] || [ "$1" -ne 124 ]; }
}

# Copies the Windows program `$1` to the path `$2`, with the end mark library it imports
# (which lies beside the recorder) into the same folder.
copy_recorded_program() {
  cp "$1" "$2"
  cp "${QZ7_EXIT_RECORDER%/*}/qz7_end_mark.dll" "$(dirname "$2")/"
}
