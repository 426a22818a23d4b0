#!/usr/bin/env bash
# Publishes a server build for the self-update: copies BUILD_FILE to
#   OUT_DIR/sondaline/builds/VERSION/<its file name>
# and writes OUT_DIR/sondaline/manifest.txt naming it, with its SHA-256. Upload OUT_DIR
# so that BASE_URL/sondaline/manifest.txt is served (BASE_URL is what the setting
# "update_url" or the build's SONDALINE_UPDATE_BASE_URL holds).
# Usage: scripts/publish-update.sh BUILD_FILE VERSION BASE_URL OUT_DIR
set -euo pipefail
if [ $# -ne 4 ]; then
  echo "usage: $0 BUILD_FILE VERSION BASE_URL OUT_DIR" >&2
  exit 2
fi
build="$1"
version="$2"
base="${3%/}"
out="$4"
[ -f "$build" ] || { echo "$0: no such file: $build" >&2; exit 2; }
[[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] ||
  { echo "$0: the version must be three numbers, as 0.4.0: $version" >&2; exit 2; }
# The server refuses to update from anything but https.
[[ "$base" =~ ^https:// ]] || { echo "$0: BASE_URL must start with https://: $base" >&2; exit 2; }
[[ "$base" =~ [[:cntrl:]] ]] && { echo "$0: BASE_URL holds a control character" >&2; exit 2; }

# A value in command text: backslash, blank and bar are escaped ("/" may stay plain).
escape() {
  local text="${1//\\/\\\\}"
  text="${text// /\\s}"
  printf '%s' "${text//|/\\p}"
}

# The file name as a URL path segment: bytes other than letters, digits and ._~- as %XX.
url_segment() {
  local LC_ALL=C text="$1" encoded="" c i
  for ((i = 0; i < ${#text}; i++)); do
    c="${text:i:1}"
    case "$c" in
      [A-Za-z0-9._~-]) encoded+="$c" ;;
      *) encoded+="$(printf '%%%02X' "'$c")" ;;
    esac
  done
  printf '%s' "$encoded"
}

name="$(basename "$build")"
relative="sondaline/builds/$version/$name"
mkdir -p "$out/sondaline/builds/$version"
cp "$build" "$out/$relative"
digest="$(sha256sum "$out/$relative" | cut -d' ' -f1)"
# One line without a line break: the break would become part of the digest.
printf 'manifest version=%s server_url=%s server_sha256=%s' "$version" \
  "$(escape "$base/sondaline/builds/$version/$(url_segment "$name")")" "$digest" \
  >"$out/sondaline/manifest.txt.new"
mv "$out/sondaline/manifest.txt.new" "$out/sondaline/manifest.txt"
echo "$out/sondaline/manifest.txt: $version, build in $out/$relative"
