#!/usr/bin/env bash
# Fails when an engine folder includes one it must not depend on: the transports sit below the
# protocols, and the DNS side builds on the router's rules (never the other way round).
# usage: check_engine_layers.sh ENGINE_DIR
set -euo pipefail
engine=$1
bad=0
check() {  # FOLDER FORBIDDEN
  local hits
  hits=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]+\"engine/$2/" "$engine/$1" || true)
  if [[ -n "$hits" ]]; then
    echo "engine/$1 must not include engine/$2:"
    echo "$hits"
    bad=1
  fi
}
check transport protocol
check route dns
exit $bad
