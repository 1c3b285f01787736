#!/usr/bin/env bash
# A real photo of a person for the model checks: scikit-image's "astronaut" (Eileen Collins,
# NASA, public domain), taken from Debian's python3-skimage package without installing it.
# Lands in $MATTORA_CACHE_DIR/samples/astronaut.png. Skips when already present.
set -euo pipefail
cache="${MATTORA_CACHE_DIR:-$HOME/.cache/mattora}"
dest="$cache/samples/astronaut.png"
if [ -f "$dest" ]; then exit 0; fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work" # lets apt's unprivileged downloader write here
echo "setup: fetching the sample photo (python3-skimage)"
if ! (cd "$work" && apt-get download -qq python3-skimage >/dev/null 2>&1); then
  apt-get update -qq
  (cd "$work" && apt-get download -qq python3-skimage >/dev/null)
fi
dpkg-deb --fsys-tarfile "$work"/python3-skimage_*.deb |
  tar -x -C "$work" ./usr/lib/python3/dist-packages/skimage/data/astronaut.png
mkdir -p "$(dirname "$dest")"
cp "$work/usr/lib/python3/dist-packages/skimage/data/astronaut.png" "$dest.tmp"
mv "$dest.tmp" "$dest"
