#!/usr/bin/env bash
# The distribution folder holds the whole product: the launcher, the game host with the
# runtime stand-in and the module DLLs, the C and C++ run-time DLLs and the user texts.
# The build target qz7_dist, which tools/run builds, makes each of the programs.
# Arguments: source folder, build folder (Ninja), distribution manifest, distribution folder.
set -euo pipefail
# shellcheck source=tools/lib/installation.sh
source "$1/tools/lib/installation.sh"
build="$2" manifest="$3" dist="$4"

required=(
  QZ7Launcher.exe README.txt LIESMICH.txt config/quality-of-life.ini
  bin/qz7_launcher.exe bin/rexruntime.dll bin/qz7_main_native.dll
  bin/qz7_launcher_QZ7_Splash.dll bin/qz7_launcher_Engine_BuildInfo.dll
  bin/libstdc++-6.dll bin/libgcc_s_seh-1.dll bin/libwinpthread-1.dll
)
status=0
for path in "${required[@]}"; do
  cut -f2 "$manifest" | grep -qxF "$path" || { echo "distribution: the manifest lacks $path" >&2; status=1; }
done
dist_inputs=$(ninja -C "$build" -t query qz7_dist)
for program in QZ7Launcher.exe bin/qz7_launcher.exe bin/rexruntime.dll bin/qz7_main_native.dll \
               bin/qz7_launcher_QZ7_Splash.dll bin/qz7_launcher_Engine_BuildInfo.dll; do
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
exit "$status"
