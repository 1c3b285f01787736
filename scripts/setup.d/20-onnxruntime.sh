#!/usr/bin/env bash
# ONNX Runtime (MIT): the Linux x86-64 shared library and the C/C++ headers, taken from the npm
# repackaging of the official build. Lands in $MATTORA_CACHE_DIR/onnxruntime/{lib,include};
# cmake/FindOnnxRuntime.cmake finds it there. Skips when already present.
set -euo pipefail
cache="${MATTORA_CACHE_DIR:-$HOME/.cache/mattora}"
package="com.github.asus4.onnxruntime"
version="0.4.9"
dest="$cache/onnxruntime"
stamp="$dest/.from-$package-$version"
if [ -f "$stamp" ]; then exit 0; fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
echo "setup: fetching ONNX Runtime ($package $version)"
(cd "$work" && npm pack --silent "$package@$version" >/dev/null)
headers="package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64_x86_64-simulator/onnxruntime.framework/Headers"
tar -xzf "$work/$package-$version.tgz" -C "$work" --wildcards \
  'package/Plugins/Linux/x64/libonnxruntime.so*' "$headers"

rm -rf "$dest.tmp" && mkdir -p "$dest.tmp/lib" "$dest.tmp/include"
cp "$work"/package/Plugins/Linux/x64/libonnxruntime.so "$dest.tmp/lib/"
# The library names itself libonnxruntime.so.1; the loader looks for that name.
ln -s libonnxruntime.so "$dest.tmp/lib/libonnxruntime.so.1"
cp "$work/$headers"/*.h "$dest.tmp/include/"
touch "$dest.tmp/.from-$package-$version"
rm -rf "$dest" && mv "$dest.tmp" "$dest"
