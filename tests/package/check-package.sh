#!/bin/sh
# Builds the Debian package from this build tree, unpacks it into a scratch
# root and runs the binary from there.
set -eu
build_dir="$1"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$build_dir"
cpack -G DEB -B "$scratch/out" >/dev/null
deb=$(ls "$scratch"/out/*.deb)
dpkg-deb --info "$deb" | grep -q "Depends:.*libcurl" || { echo "no runtime dependencies declared"; exit 1; }
dpkg -x "$deb" "$scratch/root"
for path in usr/bin/tolvrane usr/lib/systemd/system/tolvrane.service usr/share/doc/tolvrane/examples/config.json; do
    [ -e "$scratch/root/$path" ] || { echo "missing $path"; exit 1; }
done
# The command line is read after the configuration and the key, as at every start.
cp "$scratch/root/usr/share/doc/tolvrane/examples/config.json" "$scratch/config.json"
status=0
(cd "$scratch" && API_KEY=package-test "$scratch/root/usr/bin/tolvrane" -h 2>"$scratch/usage") || status=$?
cat "$scratch/usage"
[ "$status" -eq 2 ] && grep -q "^Usage of" "$scratch/usage"
