#!/bin/sh
# Fails when the shared library exports a defined symbol other than the qv_* functions.
set -eu
symbols=$(nm -D --defined-only "$1" | awk '{print $3}')
[ -n "$symbols" ] || { echo "no symbols read from $1"; exit 1; }
others=$(printf '%s\n' "$symbols" | grep -v '^qv_' || true)
if [ -n "$others" ]; then
  echo "exported beyond the qv_* interface:"; printf '%s\n' "$others"; exit 1
fi
printf '%s\n' "$symbols"
