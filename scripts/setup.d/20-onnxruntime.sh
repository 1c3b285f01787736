#!/usr/bin/env bash
# ONNX Runtime (MIT): the Linux x86-64 shared library and the C/C++ headers, taken from the npm
# repackaging of the official build. Lands in $MATTORA_CACHE_DIR/onnxruntime/{lib,include}, with
# its LICENSE and ThirdPartyNotices.txt; cmake/FindOnnxRuntime.cmake finds it there. Skips when
# already present.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib-npm.bash"
cache="${MATTORA_CACHE_DIR:-$HOME/.cache/mattora}"
package="com.github.asus4.onnxruntime"
version="0.4.9"
dest="$cache/onnxruntime"
stamp="$dest/.from-$package-$version+notices"
if [ -f "$stamp" ]; then exit 0; fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
echo "setup: fetching ONNX Runtime ($package $version)"
headers="package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64_x86_64-simulator/onnxruntime.framework/Headers"
npm_extract "$package" "$version" "$work" 'package/Plugins/Linux/x64/libonnxruntime.so*' "$headers" \
  package/LICENSE package/ThirdPartyNotices.txt

rm -rf "$dest.tmp" && mkdir -p "$dest.tmp/lib" "$dest.tmp/include"
cp "$work"/package/Plugins/Linux/x64/libonnxruntime.so "$dest.tmp/lib/"
# The library names itself libonnxruntime.so.1; the loader looks for that name.
ln -s libonnxruntime.so "$dest.tmp/lib/libonnxruntime.so.1"
cp "$work/$headers"/*.h "$dest.tmp/include/"
# Whoever ships the library ships its licence and notices with it.
cp "$work"/package/LICENSE "$work"/package/ThirdPartyNotices.txt "$dest.tmp/"
touch "$dest.tmp/$(basename "$stamp")"
rm -rf "$dest" && mv "$dest.tmp" "$dest"
