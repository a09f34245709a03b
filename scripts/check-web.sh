#!/usr/bin/env bash
# Checks the browser side's own code: the JSDoc types under checkJs (web/jsconfig.json, TypeScript's
# tsc) and the layout Prettier gives it (web/.prettierrc.json). Lists what is wrong and how to fix it.
set -euo pipefail
cd "$(dirname "$0")/../web"

bin=node_modules/.bin
if [[ ! -x "$bin/tsc" || ! -x "$bin/prettier" ]]; then
  echo "web/node_modules lacks tsc or prettier: run scripts/install-deps.sh" >&2
  exit 1
fi

echo "Type-checking web/client (tsc -p web/jsconfig.json)"
"$bin/tsc" -p jsconfig.json

if ! "$bin/prettier" --check --log-level warn . ; then
  echo "Fix with: (cd web && npx prettier --write .)" >&2
  exit 1
fi
echo "web/ is type-checked and formatted."
