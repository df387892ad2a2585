#!/bin/sh
# Starts the packaged binary with the packaged production example as the unit
# would: its own unprivileged user, a fresh /tmp, /var/cache/tolvrane and
# /var/log/tolvrane made for it (0750), TMPDIR and the working directory of
# the unit. Only the listener and the CMS are moved, to loopback ports of this
# test. The export must be served, and cached where the unit keeps it.
# Needs root for the mount namespace; elsewhere it is skipped (status 77).
set -eu
scratch="$1"  # a directory of the caller's, removed by it, with the unpacked package in root/
root="$scratch/root"
if [ "$(id -u)" -ne 0 ] || ! unshare --mount true 2>/dev/null; then
    echo "no mount namespace here: skipping the start as the unit"
    exit 77
fi
free_port() {
    python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1',0)); print(s.getsockname()[1])"
}
proxy_port=$(free_port)
cms_port=$(free_port)
metrics_port=$(free_port)
chmod 755 "$scratch"
mkdir -p "$scratch/cms/contentserver"
printf '{"workspace":"live","nodes":[]}' > "$scratch/cms/contentserver/export"
python3 -m http.server "$cms_port" --bind 127.0.0.1 --directory "$scratch/cms" \
    >"$scratch/cms.log" 2>&1 &
cms=$!
trap 'kill "$cms" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    python3 -c "import socket,sys; sys.exit(socket.socket().connect_ex(('127.0.0.1',$cms_port)))" && break
    sleep 0.1
done
sed -e "s|^address = \"0.0.0.0:80\"|address = \"127.0.0.1:$proxy_port\"|" \
    -e "s|^address = \"127.0.0.1:9090\"|address = \"127.0.0.1:$metrics_port\"|" \
    -e "s|^host = .*|host = \"http://127.0.0.1:$cms_port\"|" \
    "$root/usr/share/doc/tolvrane/examples/config.toml" > "$scratch/config.toml"
grep -q "127.0.0.1:$proxy_port" "$scratch/config.toml" || { echo "the example has no production listener"; exit 1; }
grep -q '^directory = "/var/cache/tolvrane"' "$scratch/config.toml" || { echo "the example caches elsewhere"; exit 1; }

status=0
unshare --mount --propagation private sh -eu -s "$scratch" "$proxy_port" <<'INSIDE' || status=$?
scratch="$1"; port="$2"
# What the unit's CacheDirectory=, LogsDirectory=, PrivateTmp= and
# WorkingDirectory= give the process; none of it is seen outside.
mount -t tmpfs tmpfs /var/cache
mount -t tmpfs tmpfs /var/log
install -d -o nobody -g nogroup -m 0750 /var/cache/tolvrane /var/log/tolvrane
install -d /var/log/check && mount --bind "$scratch" /var/log/check
mount -t tmpfs tmpfs /tmp
if [ -d /etc/tolvrane ]; then mount -t tmpfs tmpfs /etc/tolvrane; workdir=/etc/tolvrane
else workdir=/var/log/check/etc; mkdir -p "$workdir"; fi
cp /var/log/check/config.toml "$workdir/config.toml"
binary=/var/log/check/root/usr/bin/tolvrane
cd "$workdir"
umask 0027
as_unit() {
    setpriv --reuid=nobody --regid=nogroup --clear-groups \
        env -i PATH=/usr/bin:/bin TMPDIR=/var/cache/tolvrane API_KEY=package-test "$@"
}
# What the unit's ExecReload runs before each reload.
as_unit "$binary" -t 2>/var/log/check/check.log || { cat /var/log/check/check.log; exit 1; }
grep -q "^configuration $workdir/config.toml is fine$" /var/log/check/check.log ||
    { cat /var/log/check/check.log; exit 1; }
# A simple command, so that $! is the binary itself once setpriv and env exec it.
setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env -i PATH=/usr/bin:/bin TMPDIR=/var/cache/tolvrane API_KEY=package-test "$binary" \
    2>/var/log/check/proxy.log &
proxy=$!
answer=""
for _ in $(seq 100); do
    answer=$(curl -s --max-time 5 "http://127.0.0.1:$port/contentserver/export?workspace=live" || true)
    [ -n "$answer" ] && break
    sleep 0.1
done
kill "$proxy" 2>/dev/null || echo "tolvrane ended by itself"
wait "$proxy" || true
cat /var/log/check/proxy.log
[ "$answer" = '{"workspace":"live","nodes":[]}' ] || { echo "the export was not served: $answer"; exit 1; }
ls /var/cache/tolvrane | grep -q . || { echo "nothing cached in /var/cache/tolvrane"; exit 1; }
grep -q '"GET /contentserver/export?workspace=live HTTP/1.1" 200' /var/log/tolvrane/access.log ||
    { echo "no access log line in /var/log/tolvrane:"; cat /var/log/tolvrane/access.log; exit 1; }
INSIDE
exit "$status"
