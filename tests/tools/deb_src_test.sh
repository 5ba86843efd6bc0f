#!/usr/bin/env bash
# The bootstrap's source-package entries, made from apt source files of both forms.
# Argument: source folder.
set -euo pipefail
# shellcheck source=tools/lib/deb_src.sh
source "$1/tools/lib/deb_src.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect <case name> <input file name> <input> <expected output>
expect() {
  local input="$work/$2"
  printf '%s' "$3" >"$input"
  local got
  got=$(deb_src_entries "$input")
  if [ "$got" != "$4" ]; then
    printf 'deb-src entries, %s:\n--- expected\n%s\n--- got\n%s\n' "$1" "$4" "$got" >&2
    failures=$((failures + 1))
  fi
}

expect "deb822 stanzas keep URIs, suites, components and keyring" debian.sources \
'Types: deb
# a comment about the mirror
URIs: file:/srv/mirror/debian
Suites: bookworm bookworm-updates
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: file:/srv/mirror/debian-security
Suites: bookworm-security
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL
 -----END PGP PUBLIC KEY BLOCK-----
' \
'Types: deb-src
URIs: file:/srv/mirror/debian
Suites: bookworm bookworm-updates
Components: main contrib
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: file:/srv/mirror/debian-security
Suites: bookworm-security
Components: main
Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mQINBGPL
 -----END PGP PUBLIC KEY BLOCK-----'

expect "deb822 stanzas switched off are left out, both types give one entry" debian.sources \
'Types: deb
URIs: file:/srv/off
Suites: bookworm
Components: main
Enabled: no


Types: deb deb-src
URIs: file:/srv/mirror/debian
Suites: bookworm
Components: main
' \
'Types: deb-src
URIs: file:/srv/mirror/debian
Suites: bookworm
Components: main'

expect "one-line entries with options, comments and a repeated source entry" sources.list \
'# deb file:/srv/commented bookworm main
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] file:/srv/mirror/debian bookworm main
deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] file:/srv/mirror/debian bookworm main

deb file:/srv/mirror/debian-security bookworm-security main non-free
' \
'deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] file:/srv/mirror/debian bookworm main
deb-src file:/srv/mirror/debian-security bookworm-security main non-free'

# The deb822 file wins over sources.list; sources.list serves when it is the only one.
etc="$work/etc"
mkdir -p "$etc/sources.list.d"
[ -z "$(machine_apt_sources "$etc")" ] || { echo "deb-src entries: an empty apt folder named a source file" >&2; failures=$((failures + 1)); }
touch "$etc/sources.list"
[ "$(machine_apt_sources "$etc")" = "$etc/sources.list" ] || { echo "deb-src entries: sources.list was not taken" >&2; failures=$((failures + 1)); }
touch "$etc/sources.list.d/debian.sources"
[ "$(machine_apt_sources "$etc")" = "$etc/sources.list.d/debian.sources" ] || { echo "deb-src entries: debian.sources was not preferred" >&2; failures=$((failures + 1)); }

[ "$failures" -eq 0 ]
