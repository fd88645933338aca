#!/usr/bin/env bash
# Installs the browser tests' npm dependencies, exactly as package-lock.json pins them, into
# the directory given as $1 (under the build directory, so the source tree stays clean).
# Runs npm ci only when the lock file changed since the last install. Install scripts are
# not run: playwright-core drives the system's Chromium and downloads nothing.
set -euo pipefail
src=$(cd "$(dirname "$0")" && pwd)
dest=${1:?usage: npm-ci.sh DEST}
mkdir -p "$dest"
if [[ -f "$dest/node_modules/.kavel-lock" ]] && cmp -s "$src/package-lock.json" "$dest/node_modules/.kavel-lock"; then
  exit 0
fi
cp "$src/package.json" "$src/package-lock.json" "$dest/"
cd "$dest"
npm ci --ignore-scripts --no-audit --no-fund --loglevel=error
cp "$src/package-lock.json" node_modules/.kavel-lock
