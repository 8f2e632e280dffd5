#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the local servers
# need, and unpacks DuckDB into .deps/duckdb. Safe to run again.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates openssl
  libgtest-dev libgmock-dev libbenchmark-dev
  libfmt-dev nlohmann-json3-dev libre2-dev libssl-dev zlib1g-dev libboost-dev
  libcurl4-openssl-dev libcpp-httplib-dev
  tzdata postgresql postgresql-client mariadb-server mariadb-client redis-server redis-sentinel
  sqlite3
  nodejs time
  python3 python3-cassandra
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
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# DuckDB 1.5: the shared library from the Linux x64 node bindings, the C API
# header from the duckdb package (the header is older than the library; the C
# API is stable across them).
duck="$root/.deps/duckdb"
if [[ ! -f "$duck/libduckdb.so" || ! -f "$duck/duckdb.h" ]]; then
  echo "install-deps: fetching DuckDB"
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$duck"
  (cd "$tmp" && npm pack --silent "@duckdb/node-bindings-linux-x64@1.5.6-r.1" >/dev/null &&
     npm pack --silent "duckdb@1.4.4" >/dev/null)
  tar -xzf "$tmp"/duckdb-node-bindings-linux-x64-*.tgz -C "$tmp" package/libduckdb.so
  mv "$tmp/package/libduckdb.so" "$duck/libduckdb.so"
  tar -xzf "$tmp"/duckdb-1.4.4.tgz -C "$tmp" package/src/duckdb/src/include/duckdb.h
  mv "$tmp/package/src/duckdb/src/include/duckdb.h" "$duck/duckdb.h"
fi
