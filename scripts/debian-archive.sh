#!/usr/bin/env bash
# Prints the Debian archive this machine's apt already uses: the first enabled "deb" source
# that serves a bookworm suite other than the security one. Reads the deb822 *.sources files,
# then the one-line *.list files of sources.list.d and sources.list itself.
# Usage: debian-archive.sh [sources.list.d folder] [sources.list file]
# Exits 1 with a message on standard error when no such source is configured.
set -euo pipefail

parts_dir="${1:-/etc/apt/sources.list.d}"
list_file="${2:-/etc/apt/sources.list}"

# True for the suites whose archive also carries backports and the next release.
wanted_suite() {
  case "$1" in
    bookworm|bookworm-updates|bookworm-backports) return 0 ;;
    *) return 1 ;;
  esac
}

# deb822 stanzas: Types, URIs, Suites and Enabled; blank lines separate stanzas.
from_sources_file() {
  awk '
    function flush() {
      if (types ~ /(^| )deb( |$)/ && enabled != "no" && uris != "" && suites != "")
        print uris "\t" suites
      types = ""; uris = ""; suites = ""; enabled = ""
    }
    /^[ \t]*#/ { next }
    /^[ \t]*$/ { flush(); next }
    {
      line = $0
      key = tolower(line); sub(/:.*/, "", key)
      value = line; sub(/^[^:]*:[ \t]*/, "", value); sub(/[ \t]+$/, "", value)
      if (key == "types") types = value
      else if (key == "uris") uris = value
      else if (key == "suites") suites = value
      else if (key == "enabled") enabled = tolower(value)
    }
    END { flush() }
  ' "$1"
}

# One-line form: deb [options] uri suite components...
from_list_file() {
  awk '
    $1 != "deb" { next }
    {
      i = 2
      if ($i ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
      if (i + 1 <= NF) print $i "\t" $(i + 1)
    }
  ' "$1"
}

candidates() {
  local f
  for f in "$parts_dir"/*.sources; do
    [ -f "$f" ] && from_sources_file "$f"
  done
  for f in "$parts_dir"/*.list "$list_file"; do
    [ -f "$f" ] && from_list_file "$f"
  done
  return 0
}

while IFS=$'\t' read -r uris suites; do
  for suite in $suites; do
    if wanted_suite "$suite"; then
      read -r uri _ <<<"$uris"
      echo "${uri%/}"
      exit 0
    fi
  done
done < <(candidates)

echo "debian-archive: no Debian bookworm source found in $parts_dir/*.sources, $parts_dir/*.list" \
     "or $list_file; set DUSKREND_DEBIAN_MIRROR to the archive's address" >&2
exit 1
