#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the local servers
# need, and unpacks DuckDB into .deps/duckdb. Safe to run again. On macOS
# (arm64) the same from Homebrew and npm; that path is not run in CI.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
duckdb_version="1.5.6-r.1"

# fetch_duckdb PLATFORM LIBRARY: DuckDB 1.5, the shared library from the
# node bindings of PLATFORM, the C API header from the duckdb package (the
# header is older than the library; the C API is stable across them).
fetch_duckdb() {
  local platform="$1" lib="$2" duck="$root/.deps/duckdb"
  [[ -f "$duck/$lib" && -f "$duck/duckdb.h" ]] && return 0
  echo "install-deps: fetching DuckDB"
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$duck"
  (cd "$tmp" && npm pack --silent "@duckdb/node-bindings-$platform@$duckdb_version" >/dev/null &&
     npm pack --silent "duckdb@1.4.4" >/dev/null)
  tar -xzf "$tmp"/duckdb-node-bindings-"$platform"-*.tgz -C "$tmp" "package/$lib"
  mv "$tmp/package/$lib" "$duck/$lib"
  tar -xzf "$tmp"/duckdb-1.4.4.tgz -C "$tmp" package/src/duckdb/src/include/duckdb.h
  mv "$tmp/package/src/duckdb/src/include/duckdb.h" "$duck/duckdb.h"
}

if [[ "$(uname -s)" == Darwin ]]; then
  brew install cmake ninja pkg-config openssl@3 curl zlib sqlite libpq mariadb-connector-c re2 \
    fmt nlohmann-json boost googletest google-benchmark cpp-httplib node llvm \
    postgresql@15 mariadb redis
  fetch_duckdb darwin-arm64 libduckdb.dylib
  exit 0
fi

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev nlohmann-json3-dev libre2-dev libssl-dev zlib1g-dev libboost-dev
  libcurl4-openssl-dev libcpp-httplib-dev
  tzdata postgresql postgresql-client mariadb-server mariadb-client redis-server redis-sentinel
  sqlite3
  nodejs time
  # The tests run in a network namespace with only loopback up (ip link).
  iproute2
  python3 python3-cassandra
  # The Redis benchmark times a plain redis-py loop beside the sidecar.
  python3-redis
  # The fuzz build: clang 14 and its runtimes (libFuzzer, the sanitizers),
  # which clang only recommends.
  clang libclang-rt-14-dev
)
# Each engine folder lists the Debian packages of its own client library in
# a file named "packages", one a line.
for list in "$root"/backend/service/*/packages; do
  [[ -f "$list" ]] || continue
  while read -r p || [[ -n "$p" ]]; do
    if [[ -n "$p" && "$p" != \#* ]]; then
      packages+=("$p")
    fi
  done <"$list"
done
# npm ships inside some nodejs builds; ask for Debian's package only when it is absent.
command -v npm >/dev/null 2>&1 || packages+=(npm)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  if ((EUID != 0)); then
    echo "install-deps: these Debian packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
  echo "install-deps: installing ${#missing[@]} packages from Debian's registry (a few minutes on a fresh machine): ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

fetch_duckdb linux-x64 libduckdb.so
