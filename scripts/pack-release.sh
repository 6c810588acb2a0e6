#!/usr/bin/env bash
# Packs an already built kedo executable as release VERSION into OUTDIR (default dist/), laid out
# as `kedo update` reads it below its release URL:
#   OUTDIR/softwares/kedo/kedo_<VERSION>_<os>_<arch>.tar.gz   kedo (0755) and README.md
#   OUTDIR/softwares/kedo/checksums.txt                        "<sha256>  <archive name>"
# The archive is reproducible: names in order, owner and group 0 without names, every time set to
# SOURCE_DATE_EPOCH (default: the commit's time), no time in the gzip header. The result is checked
# before it is put in place. Its last line is the path of the release directory (OUTDIR).
set -euo pipefail
here="$PWD"
cd "$(dirname "$0")/.."
root="$PWD"
. scripts/lib/release-common.sh
if [ $# -lt 2 ] || [ $# -gt 3 ]; then
  echo "usage: $0 BINARY VERSION [OUTDIR]" >&2
  exit 1
fi
bin="$(cd "$here" && realpath -m "$1")"
version="$(kedo_version "$2")"
out="$(cd "$here" && realpath -m "${3:-$root/dist}")"
[ -x "$bin" ] || { echo "not an executable: $bin" >&2; exit 1; }
epoch="$(kedo_source_date_epoch)"
archive="kedo_${version}_$(kedo_platform).tar.gz"
rel="$out/softwares/kedo"
mkdir -p "$rel"

work="$(mktemp -d "$rel/.pack.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir "$work/root"
cp "$bin" "$work/root/kedo"
cp README.md "$work/root/README.md"
chmod 0755 "$work/root/kedo"
chmod 0644 "$work/root/README.md"
tar -C "$work/root" --format=ustar --sort=name --mtime="@$epoch" --owner=0 --group=0 \
  --numeric-owner -cf - README.md kedo | gzip -9 -n >"$work/$archive"
(cd "$work" && sha256sum "$archive") >"$work/checksums.txt"

# The archive must hold exactly the executable (0755, unchanged) and the README, and match its
# checksum line; a release that fails any of this is not written.
listing="$(tar -tvzf "$work/$archive" --numeric-owner | awk '{print $1, $2, $6}')"
expected="-rw-r--r-- 0/0 README.md
-rwxr-xr-x 0/0 kedo"
if [ "$listing" != "$expected" ]; then
  echo "the archive holds unexpected entries:" >&2
  echo "$listing" >&2
  exit 1
fi
mkdir "$work/check"
tar -C "$work/check" -xzf "$work/$archive"
cmp -s "$work/check/kedo" "$bin" || { echo "the archive's kedo differs from $bin" >&2; exit 1; }
(cd "$work" && sha256sum --quiet --strict -c checksums.txt) >&2

mv -f "$work/$archive" "$rel/$archive"
mv -f "$work/checksums.txt" "$rel/checksums.txt"
(cd "$rel" && sha256sum --quiet --strict -c checksums.txt) >&2
echo "$out"
