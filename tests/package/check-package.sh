#!/bin/sh
# Builds the Debian package from this build tree, unpacks it into a scratch
# root and runs the binary from there.
set -eu
build_dir="$1"
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$build_dir"
cpack -G DEB -B "$scratch/out" >/dev/null
deb=$(ls "$scratch"/out/*.deb)
dpkg-deb --info "$deb" | grep -q "Depends:.*libcurl" || { echo "no runtime dependencies declared"; exit 1; }
dpkg -x "$deb" "$scratch/root"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/logrotate.d/tolvrane || { echo "the logrotate stanza is no conffile"; exit 1; }
for path in usr/bin/tolvrane usr/lib/systemd/system/tolvrane.service usr/share/doc/tolvrane/examples/config.toml etc/logrotate.d/tolvrane; do
    [ -e "$scratch/root/$path" ] || { echo "missing $path"; exit 1; }
done
# logrotate reads the stanza without a complaint (in debug mode it rotates nothing).
logrotate -d -s "$scratch/logrotate.state" "$scratch/root/etc/logrotate.d/tolvrane" >"$scratch/logrotate.out" 2>&1 || {
    cat "$scratch/logrotate.out"; exit 1; }
! grep -qi "error" "$scratch/logrotate.out" || { cat "$scratch/logrotate.out"; exit 1; }
# The usage answers without a configuration or a key.
status=0
(cd "$scratch" && env -u API_KEY "$scratch/root/usr/bin/tolvrane" --help >"$scratch/usage") || status=$?
cat "$scratch/usage"
{ [ "$status" -eq 0 ] && grep -q "^Usage of" "$scratch/usage"; } || { echo "--help printed no usage"; exit 1; }
# The production example serves the export as the unit runs it.
status=0
"$here/serve-as-the-unit.sh" "$scratch" || status=$?
[ "$status" -eq 0 ] || [ "$status" -eq 77 ] || exit "$status"
