#!/usr/bin/env bash
# Installs what the demonstration cluster needs: Debian's redis-server and node/npm when missing, and the npm
# packages of scale/package.json into scale/.deps (ignored by git, with its own npm cache), done again only when
# package.json changed. Exits 0 when everything is in place, non-zero (with the reason) when it cannot be had.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
deps="${QUILLMARK_SCALE_DEPS:-$here/.deps}"

# node and npm may come from elsewhere than Debian (a newer nodejs package ships npm itself): ask for the Debian
# packages only when the commands are missing.
wanted=()
command -v redis-server >/dev/null || wanted+=(redis-server)
command -v node >/dev/null || wanted+=(nodejs)
command -v npm >/dev/null || wanted+=(npm)
[ ${#wanted[@]} -eq 0 ] || "$here/../scripts/install-packages.sh" "${wanted[@]}"

mkdir -p "$deps"
if [ -f "$deps/node_modules/.installed" ] && cmp -s "$here/package.json" "$deps/package.json"; then
    exit 0
fi
cp "$here/package.json" "$deps/package.json"
rm -f "$deps/node_modules/.installed"
echo "Installing the cluster's npm packages into $deps"
# Bounded: a registry that does not answer ends the install instead of hanging the caller.
timeout 600 npm install --prefix "$deps" --cache "$deps/.npm-cache" --no-audit --no-fund --no-update-notifier \
    --omit=dev --loglevel=error
touch "$deps/node_modules/.installed"
