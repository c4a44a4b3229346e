#!/usr/bin/env bash
# Lays out the file tree of the orvane image below DEST: the executable on
# the path and, in /usr/share/orvane (the containers' working directory and
# fixturePath), what the processes read at start. The Containerfile copies
# this tree into the image; the image-tree test starts the processes from it.
#
#   deploy/image/assemble.sh SOURCE_DIR ORVANE_EXECUTABLE DEST
set -euo pipefail
if [ $# -ne 3 ]; then
  echo "usage: $0 SOURCE_DIR ORVANE_EXECUTABLE DEST" >&2
  exit 2
fi
src=$1 exe=$2 dest=$3
[ -x "$exe" ] || { echo "$exe is not an executable" >&2; exit 1; }
share="$dest/usr/share/orvane"
install -d "$dest/usr/bin" "$share" "$dest/etc/orvane"
install -m 0755 "$exe" "$dest/usr/bin/orvane"
# The migrations of both databases, the translations and the start-up files
# that seed a new database (theme/, top_nav/, login_page/, about/).
for dir in sql audit_sql locales; do
  cp -R "$src/$dir" "$share/$dir"
done
cp -R "$src/fixtures/." "$share/"
# Mount points: the open-API signing key (a Secret) and the configuration
# (a ConfigMap).
install -d "$share/openapi"
chmod -R a+rX,go-w "$dest/usr/share/orvane" "$dest/etc/orvane"
