#!/bin/bash
# Installs the reference evaluator (test-only, into node_modules beside this
# script, which git ignores) and compares our engine with it on the corpus.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: run.sh BUILD_DIR}
if [ ! -d "$here/node_modules/@cedar-policy/cedar-wasm" ]; then
  (cd "$here" && npm install --no-audit --no-fund --no-package-lock >/dev/null)
fi
"$build/cedar-oracle" --node node --script "$here/oracle.mjs" "${@:2}"
# The same corpus against the schema the component generates, fewer
# generated sets since every check covers thousands of actions.
"$build/cedar-oracle" --node node --script "$here/oracle.mjs" --schema generated --generated 60 "${@:2}"
