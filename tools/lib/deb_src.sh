# Turns the machine's apt sources into source-package entries: same URIs, suites,
# components and keyring, of type deb-src. Source this file.

# The machine's main apt source file: the deb822 debian.sources when there is one,
# otherwise the one-line sources.list. Empty when it has neither.
machine_apt_sources() {
  local etc="${1:-/etc/apt}"
  if [ -f "$etc/sources.list.d/debian.sources" ]; then
    echo "$etc/sources.list.d/debian.sources"
  elif [ -f "$etc/sources.list" ]; then
    echo "$etc/sources.list"
  fi
}

# Writes the deb-src entries of the apt source file `$1` (deb822 when it ends in
# ".sources", one-line otherwise) to standard output; entries switched off are left out.
deb_src_entries() {
  case "$1" in
    *.sources) deb822_deb_src_entries <"$1" ;;
    *) one_line_deb_src_entries <"$1" ;;
  esac
}

deb822_deb_src_entries() {
  awk '
    function flush(   i) {
      if (count > 0 && enabled && binary) {
        if (written) print ""
        for (i = 1; i <= count; i++) print lines[i]
        written = 1
      }
      count = 0; enabled = 1; binary = 0
    }
    BEGIN { enabled = 1 }
    /^[ \t]*$/ { flush(); next }
    /^#/ { next }
    tolower($1) == "types:" {
      for (i = 2; i <= NF; i++) if ($i == "deb" || $i == "deb-src") binary = 1
      lines[++count] = "Types: deb-src"
      next
    }
    tolower($1) == "enabled:" && tolower($2) == "no" { enabled = 0 }
    { lines[++count] = $0 }
    END { flush() }
  '
}

one_line_deb_src_entries() {
  awk '$1 == "deb" || $1 == "deb-src" { $1 = "deb-src"; print }' | awk '!seen[$0]++'
}
