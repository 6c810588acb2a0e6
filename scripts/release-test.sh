#!/usr/bin/env bash
# End-to-end check of what a release delivers, run by CI after the test suite:
#  - scripts/release.sh refuses versions that are not semantic versions, builds a release above
#    the current build's version (the Release build made once here) and lays it out as
#    `kedo update` reads it; packing the same executable again gives the same bytes;
#  - an installed copy of the current build updates itself from that release served on loopback,
#    and then reports the new version;
#  - the Debian package passes lintian without errors, is the same when built twice, installs the
#    executable, man pages and completions that work (man, bash -i with bash-completion, fish),
#    makes `kedo update` defer to the package manager, and leaves nothing behind when purged.
# The package part installs and purges the package, so it needs root; it refuses to run when a
# kedo package is already installed, and purges what it installed on every way out.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
. scripts/lib/release-common.sh

work="$(mktemp -d)"
pids=()
release_url=""
installed_pkg=0
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if ((installed_pkg)); then dpkg --purge kedo >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP
fail() {
  echo "release-test: FAILED: $*" >&2
  exit 1
}
step() { echo "release-test: $*" >&2; }

# Serves directory $1 on 127.0.0.1 (a free port) and sets release_url to its base URL.
serve() {
  local portfile="$work/port.$RANDOM"
  python3 - "$1" "$portfile" >>"$work/server.log" 2>&1 <<'PY' &
import http.server, os, sys
class Handler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **k):
        super().__init__(*a, directory=sys.argv[1], **k)
    def log_message(self, *a):
        pass
srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(sys.argv[2] + ".tmp", "w") as f:
    f.write(str(srv.server_address[1]))
os.rename(sys.argv[2] + ".tmp", sys.argv[2])
srv.serve_forever()
PY
  pids+=($!)
  local i
  for i in $(seq 300); do
    [ -s "$portfile" ] && break
    sleep 0.1
  done
  [ -s "$portfile" ] || fail "the release server did not start: $(cat "$work/server.log")"
  release_url="http://127.0.0.1:$(cat "$portfile")"
}

# Runs kedo ($1) with a scratch configuration and only the given environment.
run_kedo() {
  local bin="$1"
  shift
  env -i HOME="$work/home" PATH="$(dirname "$bin"):/usr/bin:/bin" KEDO_CONFIG="$work/config" \
    KEDO_CACHE="$work/cache" KEDO_RELEASE_URL="$release_url" "$bin" "$@"
}

# The current build: the one scripts/test.sh made, else a fresh one.
current_bin="$root/${KEDO_BUILD_DIR:-build}/src/kedo"
[ -x "$current_bin" ] || KEDO_TARGETS=kedo ./scripts/build.sh >&2
current="$(kedo_version "$("$current_bin" --version | head -n1 | cut -d' ' -f3)")"
IFS=. read -r major minor _ <<<"${current%%[-+]*}"
new="$major.$((minor + 1)).0"
newer="$major.$((minor + 2)).0"
commit="$(git rev-parse --short HEAD)"

step "release.sh refuses what is not a semantic version"
for bad in "" 1.2 1.2.3.4 01.2.3 1.2.03 1.2.3- 1.2.3-01 "1.2.3 x" ../1.2.3 1.2.3_linux; do
  if ./scripts/release.sh "$bad" "$work/bad" >/dev/null 2>&1; then
    fail "release.sh accepted the version '$bad'"
  fi
done
[ ! -e "$work/bad" ] || fail "a refused release wrote $work/bad"

step "release $new (current build: $current)"
rel="$(./scripts/release.sh "$new" "$work/rel" | tail -n1)"
[ "$rel" = "$work/rel" ] || fail "release.sh's last line is '$rel', not $work/rel"
archive="kedo_${new}_$(kedo_platform).tar.gz"
dir="$rel/softwares/kedo"
[ "$(cat "$dir/checksums.txt")" = "$(sha256sum "$dir/$archive" | cut -d' ' -f1)  $archive" ] ||
  fail "checksums.txt does not list $archive with its digest: $(cat "$dir/checksums.txt")"
listing="$(tar -tvzf "$dir/$archive" --numeric-owner | awk '{print $1, $2, $6}')"
[ "$listing" = $'-rw-r--r-- 0/0 README.md\n-rwxr-xr-x 0/0 kedo' ] ||
  fail "unexpected archive entries: $listing"
release_bin="$root/${KEDO_RELEASE_BUILD_DIR:-build-release}/src/kedo"
"$release_bin" --version | head -n1 | grep -q "^kedo version $new ($commit), " ||
  fail "the release build reports: $("$release_bin" --version | head -n1)"

step "packing the same executable again gives the same bytes"
sleep 1 # a later clock must change nothing
./scripts/pack-release.sh "$release_bin" "$new" "$work/rel2" >/dev/null
cmp "$dir/$archive" "$work/rel2/softwares/kedo/$archive" || fail "the archive is not reproducible"
cmp "$dir/checksums.txt" "$work/rel2/softwares/kedo/checksums.txt" || fail "checksums.txt differs"
[ "$(od -An -tx1 -j4 -N4 "$dir/$archive" | tr -d ' ')" = 00000000 ] ||
  fail "the gzip header carries a time"

step "kedo update installs the release"
mkdir -p "$work/bin"
install -m 0755 "$current_bin" "$work/bin/kedo"
serve "$rel"
run_kedo "$work/bin/kedo" update >"$work/out" 2>"$work/err" ||
  fail "kedo update failed: $(cat "$work/out" "$work/err")"
cmp -s "$work/bin/kedo" "$release_bin" || fail "the installed kedo is not the release's executable"
run_kedo "$work/bin/kedo" --version | head -n1 | grep -q "^kedo version $new ($commit), " ||
  fail "the updated kedo reports: $(run_kedo "$work/bin/kedo" --version | head -n1)"
out="$(run_kedo "$work/bin/kedo" update 2>/dev/null)"
[[ "$out" == *"kedo $new is up to date (the newest release is $new)"* ]] ||
  fail "a second update did not find itself current: $out"

if [ "${KEDO_SKIP_PACKAGE_TEST:-}" = 1 ]; then
  step "package test skipped (KEDO_SKIP_PACKAGE_TEST=1)"
  exit 0
fi
[ "$(id -u)" = 0 ] || fail "the package test installs a package: run as root (or set KEDO_SKIP_PACKAGE_TEST=1)"
if dpkg-query -W -f='${Status}' kedo 2>/dev/null | grep -q installed; then
  fail "a kedo package is already installed on this machine; the package test leaves it alone"
fi

step "Debian package $new"
deb="$(KEDO_VERSION="$new" ./scripts/package-deb.sh "$work/deb" | tail -n1)"
[ "$deb" = "$work/deb/kedo_${new}_$(dpkg --print-architecture).deb" ] || fail "package at '$deb'"
deb2="$(KEDO_VERSION="$new" ./scripts/package-deb.sh "$work/deb2" | tail -n1)"
cmp "$deb" "$deb2" || fail "the package is not reproducible"
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libc6 libcurl4 libarchive13 libssl3; do
  [[ ", $depends" == *", $lib "* ]] || fail "Depends lacks $lib: $depends"
done
[ "$(dpkg-deb -f "$deb" Recommends)" = bash-completion ] || fail "Recommends is not bash-completion"
lintian --fail-on error --no-tag-display-limit "$deb" >"$work/lintian" 2>&1 ||
  fail "lintian: $(cat "$work/lintian")"
grep '^E:' "$work/lintian" && fail "lintian reports errors"
grep 'copyright-without-copyright-notice' "$work/lintian" && fail "the copyright file has no notice"

installed_pkg=1
dpkg -i "$deb" >/dev/null
dpkg -L kedo >"$work/files"
for f in /usr/bin/kedo /usr/share/bash-completion/completions/kedo \
  /usr/share/zsh/vendor-completions/_kedo /usr/share/fish/vendor_completions.d/kedo.fish \
  /usr/share/man/man1/kedo.1.gz /usr/share/man/man1/kedo-orvane-upstream-add.1.gz; do
  [ -f "$f" ] || fail "the package did not install $f"
done
[ "$(man -w kedo)" = /usr/share/man/man1/kedo.1.gz ] || fail "man -w kedo: $(man -w kedo 2>&1)"
page="$(MANWIDTH=80 man -P cat kedo-orvane-upstream-add 2>&1)"
for section in NAME SYNOPSIS DESCRIPTION OPTIONS EXAMPLES "SEE ALSO"; do
  grep -q "^$section\$" <<<"$page" || fail "kedo-orvane-upstream-add(1) has no $section: $page"
done
/usr/bin/kedo --version | head -n1 | grep -q "^kedo version $new ($commit), " ||
  fail "the packaged kedo reports: $(/usr/bin/kedo --version | head -n1)"

# A completion request through an interactive bash that loads bash-completion, which finds the
# packaged completion on demand.
words="$(env -i HOME="$work/home" PATH=/usr/bin:/bin TERM=dumb KEDO_CONFIG="$work/config" \
  KEDO_CACHE="$work/cache" bash --norc --noprofile -i -c '
    . /usr/share/bash-completion/bash_completion
    _completion_loader kedo
    spec="$(complete -p kedo)" || exit 3
    fn="${spec#*-F }"; fn="${fn%% *}"
    COMP_LINE="kedo con"; COMP_POINT=${#COMP_LINE}; COMP_WORDS=(kedo con); COMP_CWORD=1
    "$fn" kedo con kedo
    printf "%s\n" "${COMPREPLY[@]}"' 2>/dev/null)" || fail "bash completion did not load"
grep -qx 'config *' <<<"$words" || fail "bash completed 'kedo con' to: $words"
words="$(env -i HOME="$work/home" PATH=/usr/bin:/bin KEDO_CONFIG="$work/config" \
  XDG_CONFIG_HOME="$work/xdg" KEDO_CACHE="$work/cache" fish -c 'complete -C "kedo con"' 2>/dev/null)"
grep -q '^config' <<<"$words" || fail "fish completed 'kedo con' to: $words"

step "kedo update leaves the packaged kedo to the package manager"
./scripts/pack-release.sh "$release_bin" "$newer" "$work/rel3" >/dev/null
serve "$work/rel3"
if run_kedo /usr/bin/kedo update >"$work/out" 2>"$work/err"; then
  fail "kedo update of the packaged kedo succeeded: $(cat "$work/out" "$work/err")"
fi
grep -q "^Kedo was installed by the Debian package kedo\.\$" "$work/err" &&
  grep -q "sudo apt-get install --only-upgrade kedo" "$work/err" ||
  fail "kedo update said: $(cat "$work/err")"
[ -z "$(dpkg --verify kedo)" ] || fail "the package's files changed: $(dpkg --verify kedo)"

step "purging the package leaves nothing behind"
dpkg --purge kedo >/dev/null
installed_pkg=0
if dpkg-query -W -f='${Status}' kedo 2>/dev/null | grep -q installed; then fail "kedo is still installed"; fi
while read -r f; do
  if [ -e "$f" ] && [ ! -d "$f" ]; then fail "$f is left after purging"; fi
done <"$work/files"
[ ! -e /usr/share/doc/kedo ] || fail "/usr/share/doc/kedo is left after purging"
step "passed"
