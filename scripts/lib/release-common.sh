# Shared by the release scripts (sourced, not run).

# Semantic Versioning 2.0.0: MAJOR.MINOR.PATCH, optional pre-release and build parts, no leading
# zeros in numbers. One leading "v" is accepted and dropped by kedo_version.
kedo_semver_re='^(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)\.(0|[1-9][0-9]*)(-((0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*)(\.(0|[1-9][0-9]*|[0-9]*[A-Za-z-][0-9A-Za-z-]*))*))?(\+[0-9A-Za-z-]+(\.[0-9A-Za-z-]+)*)?$'

# kedo_version TEXT: prints TEXT without one leading "v" when it is a semantic version; fails
# with a message otherwise.
kedo_version() {
  local v="${1#v}"
  if [[ ! "$v" =~ $kedo_semver_re ]]; then
    echo "not a semantic version (MAJOR.MINOR.PATCH[-PRERELEASE][+BUILD]): '$1'" >&2
    return 1
  fi
  printf '%s\n' "$v"
}

# The time of the checked-out commit, so that archives and packages of one commit are the same
# byte for byte. SOURCE_DATE_EPOCH from the environment wins.
kedo_source_date_epoch() {
  if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
    printf '%s\n' "$SOURCE_DATE_EPOCH"
  else
    git log -1 --format=%ct 2>/dev/null || echo 0
  fi
}

# Operating system and architecture names as kedo's checksum list names them.
kedo_platform() {
  local arch
  case "$(uname -m)" in
    x86_64) arch=amd64 ;;
    aarch64) arch=arm64 ;;
    i?86) arch=386 ;;
    arm*) arch=arm ;;
    *) arch=unknown ;;
  esac
  printf 'linux_%s\n' "$arch"
}
