#!/usr/bin/env bash
# The ctest runner's result is the Windows program's own exit code: as the program ended,
# when Wine's server kills the process because its Unix side does not go after the
# program ended (here a library's destructor that never returns; on a busy machine, a
# slow teardown), and a failure when no code was recorded. A program whose Unix side is
# killed while it runs (SIGKILL, or SIGSEGV, which Wine's handler would take for a fault
# of the sleep it cuts short) hands Wine's waiter exit code 0: the run fails as one that
# did not end by itself, also after a program it started ended by itself, and while set
# events of the end mark names that other runs could hold lie in its way. A start that
# fails before the program ran, inside Wine (the program's process dies before Wine has
# started it), before the recorder began (wine itself fails) or because an event of the
# end mark's name exists already, is made again; a program that started is never started
# again. A loaded machine adds start failures of Wine's own to those a case stages: the
# cases allow for them.
# Arguments: the build's wine-run, the Wine prefix it runs in, the probe program
# (recorded_probe.exe, which says "running" and its process id when it starts), the
# decoy program (end_mark_decoys.exe), the recorder.
set -euo pipefail
wine_run="$1" probe="$3" decoys="$4" recorder="$5"
export WINEPREFIX="$2" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -shared -fPIC -o "$work/hold_exit.so" -x c - <<'C'
#include <unistd.h>
__attribute__((destructor)) static void HoldExit(void) { pause(); }
C
# Ends the process of the probe while Wine starts it, as long as the file that
# RECORDED_RUN_TEST_FAILURES names counts failures left (it counts them down). Wine's
# loader runs with the Windows program's path as its first argument.
cc -shared -fPIC -o "$work/fail_start.so" -x c - <<'C'
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int IsProbe(void) {
  char command[4096];
  FILE* file = fopen("/proc/self/cmdline", "r");
  if (file == NULL) return 0;
  const size_t size = fread(command, 1, sizeof command - 1, file);
  fclose(file);
  command[size] = '\0';
  const size_t loader = strlen(command);
  if (loader + 1 >= size) return 0;
  const char* image = command + loader + 1;
  const char name[] = "recorded_probe.exe";
  const size_t length = strlen(image);
  return length >= sizeof name - 1 && strcmp(image + length - (sizeof name - 1), name) == 0;
}

__attribute__((constructor)) static void FailStart(void) {
  const char* path = getenv("RECORDED_RUN_TEST_FAILURES");
  if (path == NULL || !IsProbe()) return;
  FILE* file = fopen(path, "r+");
  if (file == NULL) return;
  int left = 0;
  if (fscanf(file, "%d", &left) == 1 && left > 0) {
    rewind(file);
    fprintf(file, "%d\n", left - 1);
    fclose(file);
    _exit(1);
  }
  fclose(file);
}
C
real_wine=$(command -v wine)
export RECORDED_RUN_TEST_FAILURES="$work/failures"

# fake_wine <name>: the script on standard input as the wine of the PATH "$work/<name>:$PATH".
fake_wine() {
  mkdir "$work/$1"
  { echo '#!/usr/bin/env bash'; cat; } >"$work/$1/wine"
  chmod +x "$work/$1/wine"
}
# A wine whose processes never end on the Unix side by themselves.
fake_wine held <<SCRIPT
LD_PRELOAD="$work/hold_exit.so\${LD_PRELOAD:+:\$LD_PRELOAD}" exec "$real_wine" "\$@"
SCRIPT
# A wine in which the probe's process dies while Wine starts it, while failures are left.
fake_wine failing-start <<SCRIPT
LD_PRELOAD="$work/fail_start.so\${LD_PRELOAD:+:\$LD_PRELOAD}" exec "$real_wine" "\$@"
SCRIPT
# A wine that exits 1 at once, doing nothing, while failures are left.
fake_wine failing-before <<SCRIPT
left=\$(cat "$work/failures")
if [ "\$left" -gt 0 ]; then
  echo \$((left - 1)) >"$work/failures"
  exit 1
fi
exec "$real_wine" "\$@"
SCRIPT
# A wine that exits 1 after the recorder ran.
fake_wine failing-after <<SCRIPT
"$real_wine" "\$@" || true
exit 1
SCRIPT
wines_path() { echo "$work/$1:$PATH"; }
failures=0
# The recorder, and wine_recorded around it, each start a program at most this often.
tries=4

# check <case name> <status> <status got> <starts> <retries> <said>: the run's standard
# output and error are in $work; <starts> counts the probe's "running" lines ("-": no
# probe), <retries> the starts made again that the case stages, and <said> is text that
# the standard error holds ("": none asked for). Each of those is made again; a loaded
# machine may add a start that Wine fails by itself (error 1359 inside Wine, or wine
# exiting before the recorder began), and no other start is made again.
check() {
  local problems=() starts retries own
  [ "$3" -eq "$2" ] || problems+=("ended with $3, not $2")
  starts=$(grep -c '^running' "$work/stdout" || true)
  [ "$4" = - ] || [ "$starts" -eq "$4" ] || problems+=("started $starts times, not $4")
  retries=$(grep -c 'starting it again' "$work/stderr" || true)
  own=$(grep 'starting it again' "$work/stderr" | grep -c -e '(error 1359)' -e 'before the recorder began' || true)
  [ "$retries" -ge "$5" ] && [ $((retries - own)) -le "$5" ] ||
    problems+=("$retries starts were made again ($own after a failure of Wine's own), not $5")
  [ -z "$6" ] || grep -q -F -- "$6" "$work/stderr" || problems+=("standard error does not say \"$6\"")
  if [ "${#problems[@]}" -ne 0 ]; then
    printf '%s: %s; its standard error:\n%s\n' "$1" "$(IFS=';'; echo "${problems[*]}")" "$(cat "$work/stderr")" >&2
    failures=$((failures + 1))
  fi
}

# expect_run <case name> <status> <starts> <retries> <said> <PATH> <failures staged>
# <program and arguments...>: the run meets every failure staged, or, with more staged
# than a program's tries, gives up after those tries.
expect_run() {
  local name="$1" status="$2" starts="$3" retries="$4" said="$5" path="$6" staged="$7" got=0 met
  echo "$staged" >"$work/failures"
  shift 7
  PATH="$path" "$wine_run" "$@" >"$work/stdout" 2>"$work/stderr" || got=$?
  check "$name" "$status" "$got" "$starts" "$retries" "$said"
  met=$((staged - $(cat "$work/failures")))
  if [ "$met" -gt "$tries" ] || { [ "$staged" -lt "$tries" ] && [ "$met" -ne "$staged" ]; }; then
    echo "$name: $met of the $staged failures staged were met" >&2
    failures=$((failures + 1))
  fi
}

# The Unix process of the probe run whose arguments hold `$1`.
probe_process() {
  local process fields
  for process in /proc/[0-9]*; do
    mapfile -d '' -t fields 2>/dev/null <"$process/cmdline" || continue
    if [[ "${fields[0]:-}" == *recorded_probe.exe ]] && [[ " ${fields[*]} " == *" $1 "* ]]; then
      echo "${process#/proc/}"
      return 0
    fi
  done
  return 1
}

# expect_killed <case name> <signal> <starts> <command...>: the command runs the probe with
# `sleep` or `child-then-sleep` last, to which a token of the case is added. Once the
# probe sleeps, its Unix side is sent the signal, and the run fails as a program that did
# not end by itself.
expect_killed() {
  local name="$1" signal="$2" starts="$3" token="killed-$RANDOM-$$" run got=0 process
  shift 3
  : >"$work/stdout"  # emptied before the run begins, so the last case's lines are never read as its own
  "$@" "$token" >"$work/stdout" 2>"$work/stderr" &
  run=$!
  for _ in $(seq 1200); do
    grep -q '^sleeping' "$work/stdout" || ! kill -0 "$run" 2>/dev/null && break
    sleep 0.1
  done
  if process=$(probe_process "$token"); then
    kill -"$signal" "$process"
  else
    echo "$name: no sleeping probe to send $signal to" >&2
  fi
  wait "$run" || got=$?
  check "$name" 125 "$got" "$starts" 0 "did not end by itself"
}

# The decoys of the last run (end_mark_decoys: ids below 65536) covered the process id of
# each probe it ran.
expect_decoys_covered() {
  local id
  for id in $(sed -n 's/^running \([0-9]*\).*/\1/p' "$work/stdout"); do
    if [ "$id" -ge 65536 ]; then
      echo "$1: the probe's process id $id lies beyond the decoys" >&2
      failures=$((failures + 1))
    fi
  done
}

# Wine itself loses the code of a held process: the server kills it.
got=0
PATH="$(wines_path held)" wine cmd.exe /c exit 3 >"$work/stdout" 2>"$work/stderr" || got=$?
check "wine, teardown held" 137 "$got" - 0 ""

expect_run "exit code 0" 0 1 0 "" "$PATH" 0 "$probe" exit 0
expect_run "exit code 3" 3 1 0 "" "$PATH" 0 "$probe" exit 3
expect_run "exit code 256, whose low byte is 0, fails" 1 - 0 "" "$PATH" 0 cmd.exe /c exit 256
expect_run "exit code 0, teardown held" 0 1 0 "" "$(wines_path held)" 0 "$probe" exit 0
expect_run "exit code 3, teardown held" 3 1 0 "" "$(wines_path held)" 0 "$probe" exit 3
expect_run "a program that does not exist" 125 - 0 "" "$PATH" 0 qz7_no_such_program.exe
expect_run "no code recorded, teardown held" 137 - 0 "" "$(wines_path held)" 0 qz7_no_such_program.exe
expect_killed "killed by KILL" KILL 1 "$wine_run" "$probe" sleep
expect_killed "killed by SEGV" SEGV 1 "$wine_run" "$probe" sleep
expect_killed "killed after a program it started ended by itself" KILL 2 "$wine_run" "$probe" child-then-sleep
expect_killed "killed beside set events of the names other runs could hold" KILL 1 \
  "$wine_run" "$decoys" earlier-runs "$recorder" "$work/record" "$probe" sleep
expect_decoys_covered "killed beside set events of the names other runs could hold"
expect_run "an event of the end mark's name exists already" 125 0 3 "an event of its end mark's name exists already" \
  "$PATH" 0 "$decoys" this-run "$recorder" "$work/record" "$probe" exit 0
expect_run "exit code 0 without the end mark fails" 125 - 0 "did not end by itself" "$PATH" 0 cmd.exe /c exit 0
expect_run "exit code 0 without the end mark, taken as it is" 0 - 0 "" "$PATH" 0 --no-end-mark cmd.exe /c exit 0
expect_run "the start fails twice inside Wine" 3 1 2 "(error 1359)" "$(wines_path failing-start)" 2 "$probe" exit 3
expect_run "the start always fails inside Wine" 125 0 3 "(error 1359)" "$(wines_path failing-start)" 9 "$probe" exit 3
expect_run "wine fails twice before the recorder began" 3 1 2 "wine exited 1 before the recorder began" \
  "$(wines_path failing-before)" 2 "$probe" exit 3
expect_run "wine always fails before the recorder began" 1 0 3 "wine exited 1 before the program ran" \
  "$(wines_path failing-before)" 9 "$probe" exit 3
expect_run "wine fails after the program ran" 0 1 0 "" "$(wines_path failing-after)" 0 "$probe" exit 0

[ "$failures" -eq 0 ] || { echo "recorded run: $failures cases failed" >&2; exit 1; }
echo "recorded run: all cases passed"
