#!/bin/sh
# The systemd unit passes systemd-analyze verify (skipped where the command is missing).
set -eu
unit="$1"
binary="$2"
if ! command -v systemd-analyze >/dev/null 2>&1; then
    echo "systemd-analyze not found: skipping"
    exit 77
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# Point the unit at a binary that exists here, the rest stays as shipped.
sed "s|^\(Exec[A-Za-z]*=\)/usr/bin/tolvrane|\1$binary|" "$unit" > "$scratch/tolvrane.service"
grep -q "^ExecReload=$binary -t" "$scratch/tolvrane.service" || { echo "a reload does not check the file first"; exit 1; }
output=$(systemd-analyze verify "$scratch/tolvrane.service" 2>&1 || true)
echo "$output"
# Complaints about the unit itself fail; a machine without a running systemd only warns.
if echo "$output" | grep -E "tolvrane.service:[0-9]+:|Unknown (key|section)|Failed to parse|Invalid|not executable" ; then
    exit 1
fi
