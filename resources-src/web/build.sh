#!/usr/bin/env bash
# Copies the bundled web application (its server and public files) into the
# output folder given by scripts/prepare-resources.
set -euo pipefail
out="${1:?usage: build.sh OUTPUT_DIR}"
here="$(cd "$(dirname "$0")" && pwd)"
mkdir -p "$out"
cp "$here/server.js" "$out/server.js"
rm -rf "$out/public"
cp -R "$here/public" "$out/public"
