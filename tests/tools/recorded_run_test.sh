#!/usr/bin/env bash
# The ctest runner's result is the Windows program's own exit code: as the program ended,
# when Wine's status for the process is lost (a wine that ends with 137, as when Wine's
# server kills a slow teardown), and a failure when no code was recorded.
# Argument: the build's wine-run.
set -euo pipefail
wine_run="$1"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A wine whose own status is that of a killed process, whatever the program did.
mkdir "$work/killed-wine"
cat >"$work/killed-wine/wine" <<SCRIPT
#!/usr/bin/env bash
"$(command -v wine)" "\$@"
exit 137
SCRIPT
chmod +x "$work/killed-wine/wine"
failures=0

# expect <case name> <status> <PATH> <program and arguments...>
expect() {
  local name="$1" want="$2" path="$3" got=0
  shift 3
  PATH="$path" "$wine_run" "$@" >/dev/null 2>"$work/stderr" || got=$?
  if [ "$got" -ne "$want" ]; then
    printf '%s: ended with %s, not %s; its standard error:\n%s\n' "$name" "$got" "$want" "$(cat "$work/stderr")" >&2
    failures=$((failures + 1))
  fi
}

killed="$work/killed-wine:$PATH"
expect "exit code 0" 0 "$PATH" cmd.exe /c exit 0
expect "exit code 3" 3 "$PATH" cmd.exe /c exit 3
expect "exit code 256, whose low byte is 0, fails" 1 "$PATH" cmd.exe /c exit 256
expect "exit code 0 after wine lost it" 0 "$killed" cmd.exe /c exit 0
expect "exit code 3 after wine lost it" 3 "$killed" cmd.exe /c exit 3
expect "a program that does not exist" 125 "$PATH" qz7_no_such_program.exe
expect "no code recorded, and wine lost its status" 137 "$killed" qz7_no_such_program.exe

[ "$failures" -eq 0 ] || { echo "recorded run: $failures cases failed" >&2; exit 1; }
echo "recorded run: all cases passed"
