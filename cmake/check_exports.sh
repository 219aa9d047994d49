#!/usr/bin/env bash
# Fails when a shared library exports a defined symbol outside its allowed list.
# usage: check_exports.sh LIBRARY ALLOWED_NAME...
set -euo pipefail
lib=$1; shift
allowed=" $* "
bad=0
while read -r name; do
  case "$allowed" in *" $name "*) ;; *) echo "unexpected export: $name"; bad=1 ;; esac
done < <(nm -D --defined-only "$lib" | awk '{print $3}' | sed 's/@.*//' | sort -u)
exit $bad
