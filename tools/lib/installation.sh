# Installations made from the build's distribution manifest (build/windows/dist-manifest.txt:
# tab-separated lines "folder <path>" and "file <path> <build output or source file>").
# Source this file.

# Prints "missing <path>" for each manifest entry the installation root `$2` lacks and
# fails when there is one.
check_installation() {
  local manifest="$1" root="$2" kind path source missing=0
  while IFS=$'\t' read -r kind path source; do
    case "$kind" in
      folder) [ -d "$root/$path" ] || { echo "missing $path"; missing=1; } ;;
      file) [ -f "$root/$path" ] || { echo "missing $path"; missing=1; } ;;
    esac
  done <"$manifest"
  return "$missing"
}

# Makes a fresh installation root `$2` from the manifest `$1`: its folders, and each file
# copied from where the build made it.
assemble_installation() {
  local manifest="$1" root="$2" kind path source
  rm -rf "$root"
  mkdir -p "$root"
  while IFS=$'\t' read -r kind path source; do
    case "$kind" in
      folder) mkdir -p "$root/$path" ;;
      file)
        mkdir -p "$(dirname "$root/$path")"
        cp "$source" "$root/$path"
        ;;
    esac
  done <"$manifest"
}
