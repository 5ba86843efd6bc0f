#!/usr/bin/env bash
# The distribution folder holds the whole product: the launcher, the game host with the
# runtime stand-in and the module DLLs, the C and C++ run-time DLLs (once, in bin) and the
# user texts. The build target qz7_dist, which tools/run builds, makes each of the
# programs. The shipped binaries carry no DWARF debug information; each names its debug
# file, which the build keeps under the same path in the debug folder.
# Arguments: source folder, build folder (Ninja), distribution manifest, distribution
# folder, debug folder, objdump.
set -euo pipefail
# shellcheck source=tools/lib/installation.sh
source "$1/tools/lib/installation.sh"
build="$2" manifest="$3" dist="$4" debug="$5" objdump="$6"

runtime_dlls=(libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
programs=(QZ7Launcher.exe bin/qz7_launcher.exe bin/rexruntime.dll bin/qz7_main_native.dll
          bin/qz7_launcher_QZ7_Splash.dll bin/qz7_launcher_Engine_BuildInfo.dll)
required=(README.txt LIESMICH.txt config/quality-of-life.ini "${programs[@]}" "${runtime_dlls[@]/#/bin/}")
status=0
for path in "${required[@]}"; do
  cut -f2 "$manifest" | grep -qxF "$path" || { echo "distribution: the manifest lacks $path" >&2; status=1; }
done
for dll in "${runtime_dlls[@]}"; do
  copies=$(cut -f2 "$manifest" | grep -cxF -e "$dll" -e "bin/$dll" || true)
  [ "$copies" -eq 1 ] || { echo "distribution: $dll is shipped $copies times" >&2; status=1; }
done
dist_inputs=$(ninja -C "$build" -t query qz7_dist)
for program in "${programs[@]}"; do
  grep -qxF "    dist/$program" <<<"$dist_inputs" || { echo "distribution: qz7_dist does not build $program" >&2; status=1; }
done
check_installation "$manifest" "$dist" >&2 || { echo "distribution: $dist is incomplete" >&2; status=1; }
# A user text beyond ASCII starts with the UTF-8 byte-order mark: older Notepads read a
# text without one in the system's code page.
for text in README.txt LIESMICH.txt; do
  if LC_ALL=C grep -q '[^ -~[:space:]]' "$dist/$text" && [ "$(head -c 3 "$dist/$text" | od -An -tx1 | tr -d ' \n')" != efbbbf ]; then
    echo "distribution: $text holds more than ASCII but no byte-order mark" >&2
    status=1
  fi
done
for binary in "${programs[@]}" "${runtime_dlls[@]/#/bin/}"; do
  [ -f "$dist/$binary" ] || continue
  sections=$("$objdump" -h "$dist/$binary" | awk '$1 ~ /^[0-9]+$/ {print $2}')
  if grep -q '^\.debug_' <<<"$sections"; then
    echo "distribution: $binary carries debug information" >&2
    status=1
  fi
  grep -qxF .gnu_debuglink <<<"$sections" || { echo "distribution: $binary names no debug file" >&2; status=1; }
  if ! "$objdump" -h "$debug/$binary.debug" 2>/dev/null | grep -q ' \.debug_info '; then
    echo "distribution: the debug information of $binary is not kept in $debug" >&2
    status=1
  fi
done
exit "$status"
