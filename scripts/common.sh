# Shared steps of scripts/run and scripts/test (sourced, not run).

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

say() { printf '\033[1m==> %s\033[0m\n' "$*" >&2; }

# Installs the Debian packages of scripts/packages.txt that are missing.
install_packages() {
  local missing=() pkg
  while read -r pkg; do
    pkg="${pkg%%#*}"
    pkg="$(echo "$pkg" | tr -d '[:space:]')"
    [ -z "$pkg" ] && continue
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' && continue
    # Node.js from another source brings its own npm: the commands count.
    case "$pkg" in
      nodejs) command -v node >/dev/null 2>&1 && continue ;;
      npm) command -v npm >/dev/null 2>&1 && continue ;;
    esac
    missing+=("$pkg")
  done < "$repo/scripts/packages.txt"
  [ ${#missing[@]} -eq 0 ] && return 0
  say "installing ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null 2>&1; then
      sudo=(sudo)
    else
      echo "missing packages: ${missing[*]}; run this script as root or install sudo" >&2
      return 1
    fi
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# The page's base styles and the page test tools.
install_node_modules() {
  say "npm ci"
  (cd "$repo" && npm ci --no-audit --no-fund --loglevel=error)
}

# Builds the dev preset into build/: everything, or only the targets named.
build_launcher() {
  local targets=() target
  for target in "$@"; do targets+=(--target "$target"); done
  say "building${*:+ $*}"
  (cd "$repo" && cmake --preset dev >/dev/null && cmake --build build "${targets[@]}")
}

# Puts the files an installer puts beside the launcher into FOLDER: the
# translations.
install_beside_launcher() {
  install -m 644 "$repo/install/zh_CN.json" "$1/zh_CN.json"
}

# Starts Xvfb on a free display and exports DISPLAY; XVFB_PID names the server.
# It runs in a session of its own: a Ctrl-C in the terminal reaches the script,
# which ends it after the programs that use it.
start_xvfb() {
  local fifo display
  fifo="$(mktemp -u)"
  mkfifo "$fifo"
  setsid Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  XVFB_PID=$!
  read -r display < "$fifo"
  rm -f "$fifo"
  export DISPLAY=":$display"
  export GDK_BACKEND=x11
  say "Xvfb on $DISPLAY"
}

stop_xvfb() {
  if [ -n "${XVFB_PID:-}" ]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
    XVFB_PID=
  fi
}
