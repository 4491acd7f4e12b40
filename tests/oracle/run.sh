#!/bin/bash
# Installs the reference evaluator (test-only, into node_modules beside this
# script, which git ignores) and compares our engine with it on the corpus.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: run.sh BUILD_DIR}
if [ ! -d "$here/node_modules/@cedar-policy/cedar-wasm" ]; then
  (cd "$here" && npm install --no-audit --no-fund --no-package-lock >/dev/null)
fi
exec "$build/cedar-oracle" --node node --script "$here/oracle.mjs" "${@:2}"
