# Sourced by the start-up scripts: a scratch KEDO_CONFIG and KEDO_CACHE in $work, removed on exit,
# with a cluster file of one cluster as kedo writes it.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/config/kedo"
printf 'current-cluster: a\nclusters:\n- name: a\n  address: 127.0.0.1:8500\n  config-prefix: config\n' \
  >"$work/config/kedo/config.yaml"
export KEDO_CONFIG="$work/config" KEDO_CACHE="$work/cache"
