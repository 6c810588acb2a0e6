# Sourced by the push benchmarks: a scratch KEDO_CONFIG and KEDO_CACHE in $tmp (removed on exit,
# with the dev Consul stopped), and start_consul. Needs $python and $devconsul.
ulimit -n "$(ulimit -Hn)"
tmp=$(mktemp -d)
consul_pid=
stop_consul() {
  if [ -n "$consul_pid" ]; then
    kill "$consul_pid" 2>/dev/null || true
    wait "$consul_pid" 2>/dev/null || true
  fi
  consul_pid=
}
trap 'stop_consul; rm -rf "$tmp"' EXIT
export KEDO_CONFIG=$tmp/config KEDO_CACHE=$tmp/cache

# start_consul N OCTET WEB [MORE]: a devconsul holding an enabled global record that names N fake
# nodes (127.OCTET.x.y) as tesk's, the upstream tesk/web holding the JSON WEB, the keys of the
# JSON object MORE ({key: document}) when given, and a cluster file pointing at it.
start_consul() {
  "$python" -c '
import json, sys
n, octet, web = int(sys.argv[1]), int(sys.argv[2]), json.loads(sys.argv[3])
hosts = ["127.%d.%d.%d" % (octet, i // 250, i % 250 + 1) for i in range(n)]
kv = {"config/kedo": {"enable": True, "services": {"tesk": hosts}},
      "config/tesk/upstreams/web": web}
kv.update(json.loads(sys.argv[4]))
print(json.dumps({"prefix": "config", "kv": kv}))
' "$1" "$2" "$3" "${4:-{\}}" >"$tmp/seed.json"
  "$devconsul" --listen 127.0.0.1:0 --seed "$tmp/seed.json" >"$tmp/consul.log" 2>&1 &
  consul_pid=$!
  local address=
  for _ in $(seq 100); do
    address=$(sed -n 's/.*listening on \([0-9.:]*\).*/\1/p' "$tmp/consul.log" | head -n1)
    [ -n "$address" ] && break
    sleep 0.1
  done
  if [ -z "$address" ]; then
    cat "$tmp/consul.log" >&2
    echo "devconsul did not start" >&2
    exit 1
  fi
  mkdir -p "$KEDO_CONFIG/kedo"
  printf 'current-cluster: bench\nclusters:\n- name: bench\n  address: %s\n  config-prefix: config\n' \
    "$address" >"$KEDO_CONFIG/kedo/config.yaml"
}
