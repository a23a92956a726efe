#!/usr/bin/env bash
# Bundles the local MCP server and its npm packages into one CommonJS file
# that runs with Node.js alone: $1/server.cjs.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
deps="$(cd "$here/.." && pwd)"
out="${1:?usage: build.sh OUTPUT_FOLDER}"
esbuild="$deps/node_modules/.bin/esbuild"
if [ ! -x "$esbuild" ]; then
  echo "build.sh: $esbuild is missing; run scripts/install-deps first" >&2
  exit 1
fi
mkdir -p "$out"
"$esbuild" "$here/src/server.mjs" \
  --bundle --platform=node --target=node20 --format=cjs \
  --log-level=warning \
  --outfile="$out/server.cjs"
