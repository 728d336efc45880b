# Sourced by the scripts (after `cd` to the repository root): the command-line
# conventions every program shares. Set `name` and `usage` first.
#   -h/--help    the usage on standard output, exit 0
#   --version    "NAME VERSION" (the CMake project version), exit 0
#   a fault      one line naming it, then the usage, on standard error, exit 2

zc_project_version() {
  sed -n 's/^project(zelkoraconn VERSION \([0-9.]*\).*/\1/p' \
    "$(dirname "${BASH_SOURCE[0]}")/../../CMakeLists.txt"
}

zc_usage_error() {
  printf '%s: %s\n%s\n' "$name" "$1" "$usage" >&2
  exit 2
}

# Handles -h/--help and --version wherever they stand.
zc_help_or_version() {
  local a
  for a in "$@"; do
    case "$a" in
      -h | --help) printf '%s\n' "$usage"; exit 0 ;;
      --version) echo "$name $(zc_project_version)"; exit 0 ;;
    esac
  done
}

# For scripts that take positional arguments only: at most MAX of them, none
# an option. zc_positional MAX "$@"
zc_positional() {
  local max=$1 a
  shift
  zc_help_or_version "$@"
  for a in "$@"; do
    case "$a" in -*) zc_usage_error "unknown option $a" ;; esac
  done
  [ $# -le "$max" ] || zc_usage_error "too many arguments (at most $max)"
}

# zc_number WHAT VALUE: VALUE must be a whole number.
zc_number() {
  [[ "$2" =~ ^[0-9]+$ ]] || zc_usage_error "$1 \"$2\" is not a whole number"
}

# Checks the ctest arguments a script passes on, before anything is built: the
# options it knows, with their values. Sets the array ctest_args.
zc_ctest_args() {
  ctest_args=()
  while [ $# -gt 0 ]; do
    case "$1" in
      -R | -E | -L | -LE | -I | -j | --timeout | --repeat | --tests-regex | --exclude-regex | \
        --label-regex | --label-exclude)
        [ $# -ge 2 ] || zc_usage_error "$1 needs a value"
        ctest_args+=("$1" "$2")
        shift 2 ;;
      -j[0-9]* | -V | -VV | -N | --verbose | --extra-verbose | --output-on-failure | --stop-on-failure | \
        --rerun-failed | --schedule-random | --show-only | --no-tests=error | --no-tests=ignore)
        ctest_args+=("$1")
        shift ;;
      *) zc_usage_error "unknown option $1 (options for ctest: -R -E -L -LE -I -j -V -N --timeout --repeat ...)" ;;
    esac
  done
}
