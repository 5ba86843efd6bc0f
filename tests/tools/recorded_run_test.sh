#!/usr/bin/env bash
# The ctest runner's result is the Windows program's own exit code: as the program ended,
# when Wine's server kills the process because its Unix side does not go after the
# program ended (here a library's destructor that never returns; on a busy machine, a
# slow teardown), and a failure when no code was recorded.
# Arguments: the build's wine-run, the Wine prefix it runs in.
set -euo pipefail
wine_run="$1"
export WINEPREFIX="$2" WINEARCH=win64 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cc -shared -fPIC -o "$work/hold_exit.so" -x c - <<'C'
#include <unistd.h>
__attribute__((destructor)) static void HoldExit(void) { pause(); }
C
# A wine whose processes never end on the Unix side by themselves.
mkdir "$work/held-wine"
cat >"$work/held-wine/wine" <<SCRIPT
#!/usr/bin/env bash
LD_PRELOAD="$work/hold_exit.so" exec "$(command -v wine)" "\$@"
SCRIPT
chmod +x "$work/held-wine/wine"
held="$work/held-wine:$PATH"
failures=0

# expect <case name> <status> <status got> <standard error file>
expect() {
  if [ "$3" -ne "$2" ]; then
    printf '%s: ended with %s, not %s; its standard error:\n%s\n' "$1" "$3" "$2" "$(cat "$4")" >&2
    failures=$((failures + 1))
  fi
}

# expect_run <case name> <status> <PATH> <program and arguments...>
expect_run() {
  local name="$1" want="$2" path="$3" got=0
  shift 3
  PATH="$path" "$wine_run" "$@" >/dev/null 2>"$work/stderr" || got=$?
  expect "$name" "$want" "$got" "$work/stderr"
}

# Wine itself loses the code of a held process: the server kills it.
got=0
PATH="$held" wine cmd.exe /c exit 3 >/dev/null 2>"$work/stderr" || got=$?
expect "wine, teardown held" 137 "$got" "$work/stderr"

expect_run "exit code 0" 0 "$PATH" cmd.exe /c exit 0
expect_run "exit code 3" 3 "$PATH" cmd.exe /c exit 3
expect_run "exit code 256, whose low byte is 0, fails" 1 "$PATH" cmd.exe /c exit 256
expect_run "exit code 0, teardown held" 0 "$held" cmd.exe /c exit 0
expect_run "exit code 3, teardown held" 3 "$held" cmd.exe /c exit 3
expect_run "a program that does not exist" 125 "$PATH" qz7_no_such_program.exe
expect_run "no code recorded, teardown held" 137 "$held" qz7_no_such_program.exe

[ "$failures" -eq 0 ] || { echo "recorded run: $failures cases failed" >&2; exit 1; }
echo "recorded run: all cases passed"
