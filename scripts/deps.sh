#!/usr/bin/env bash
# Installs every build and test dependency of ombrel. Idempotent: what is already
# there is kept; heavy builds go to the cache ($OMBREL_CACHE, default
# ~/.cache/ombrel), keyed by version, so a second run only checks.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# shellcheck source=../deps/versions.env
source "$root/deps/versions.env"
cache=${OMBREL_CACHE:-$HOME/.cache/ombrel}
jobs=$(nproc)
mkdir -p "$cache"

log() { printf '[deps] %s\n' "$*" >&2; }

as_root() {
  if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

packages=(
  cmake ninja-build g++ make pkg-config dpkg-dev
  mingw-w64 mingw-w64-tools wine wine64
  libzmq3-dev cppzmq-dev libspdlog-dev libfmt-dev nlohmann-json3-dev
  libgtest-dev googletest zlib1g-dev libminizip-dev libz-mingw-w64-dev
  python3 python3-zmq python3-pip python3-venv python3-wheel
  iproute2
)

install_packages() {
  local missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  command -v cargo >/dev/null 2>&1 || missing+=(cargo)
  if [ ${#missing[@]} -gt 0 ]; then
    log "installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
}

# deb-src in deb822 form, with the same origin as the system's own Debian source.
enable_deb_src() {
  if apt-cache showsrc zeromq3 2>/dev/null | grep -q '^Package: zeromq3'; then return; fi
  local file=/etc/apt/sources.list.d/ombrel-deb-src.sources
  log "enabling deb-src ($file)"
  as_root tee "$file" >/dev/null <<'EOF'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  as_root apt-get update -qq
}

# Runs "$@" inside Debian's unpacked source of package $1 (version $2 when
# the archive still has it), in a folder removed afterwards.
in_debian_source() {
  local package=$1 version=$2
  shift 2
  enable_deb_src
  local work; work=$(mktemp -d)
  (
    cd "$work"
    apt-get source -qq "$package=$version" >/dev/null 2>&1 || apt-get source -qq "$package" >/dev/null
    cd "$package"-*/
    "$@"
  )
  rm -rf "$work"
}

zmq_mingw() {
  local dest=$1
  sed -i 's/defined _MSC_VER/defined ZMQ_HAVE_WINDOWS/; s/defined(_MSC_VER)/defined(ZMQ_HAVE_WINDOWS)/; s/ifdef _MSC_VER/ifdef ZMQ_HAVE_WINDOWS/' \
    src/ipc_listener.cpp src/ipc_connecter.cpp src/ipc_address.hpp
  sed -i 's/<WS2tcpip.h>/<ws2tcpip.h>/; s/<WinSock2.h>/<winsock2.h>/; s/<Windows.h>/<windows.h>/' external/wepoll/wepoll.c
  cmake -S . -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$dest" \
    -DPOLLER=epoll -DBUILD_SHARED=OFF -DBUILD_STATIC=ON -DBUILD_TESTS=OFF \
    -DWITH_LIBSODIUM=OFF -DENABLE_CURVE=OFF -DENABLE_DRAFTS=OFF -DWITH_DOCS=OFF \
    -DWITH_PERF_TOOL=OFF -DENABLE_CPACK=OFF >/dev/null
  cmake --build build --target libzmq-static -j "$jobs" >/dev/null
  mkdir -p "$dest/lib" "$dest/include"
  cp build/lib/libzmq*.a "$dest/lib/libzmq.a"
  cp include/zmq.h include/zmq_utils.h "$dest/include/"
}

# minizip's unzip part for MinGW, over MinGW's own zlib (libz-mingw-w64-dev).
minizip_mingw() {
  local dest=$1
  for f in ioapi unzip; do
    x86_64-w64-mingw32-gcc-posix -O2 -c "$f.c" -o "$f.o"
  done
  mkdir -p "$dest/lib" "$dest/include/minizip"
  x86_64-w64-mingw32-ar rcs "$dest/lib/libminizip.a" ioapi.o unzip.o
  cp ioapi.h unzip.h "$dest/include/minizip/"
}

# build_mingw <name> <Debian source package> <version> <recipe>: the recipe
# run in the package's source builds into $cache/<name>-mingw-<version>-<layout>.
build_mingw() {
  local name=$1 package=$2 version=$3 recipe=$4
  local dest="$cache/$name-mingw-$version-$CACHE_LAYOUT"
  [ -f "$dest/.done" ] && return
  log "building $name for MinGW into $dest"
  in_debian_source "$package" "$version" "$recipe" "$dest"
  touch "$dest/.done"
}

luau_source_dir() {
  local manifest
  manifest=$(cd "$root/deps/luau-fetch" && cargo metadata --locked --format-version 1 2>/dev/null |
    python3 -c 'import json,sys; d=json.load(sys.stdin); print(next(p["manifest_path"] for p in d["packages"] if p["name"]=="luau0-src"))')
  echo "$(dirname "$manifest")/luau"
}

build_luau() {
  local flavour=$1 dest="$cache/luau-$LUAU_CRATE_VERSION-$1-$CACHE_LAYOUT"
  [ -f "$dest/.done" ] && return
  (cd "$root/deps/luau-fetch" && cargo fetch --locked -q)
  local src; src=$(luau_source_dir)
  log "building Luau ($flavour) from $src into $dest"
  local args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
  [ "$flavour" = mingw ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw.cmake")
  local work; work=$(mktemp -d)
  cmake -S "$root/cmake/luau" -B "$work" -G Ninja -DLUAU_SOURCE_DIR="$src" \
    -DCMAKE_INSTALL_PREFIX="$dest" "${args[@]}" >/dev/null
  cmake --build "$work" -j "$jobs" >/dev/null
  cmake --install "$work" >/dev/null
  rm -rf "$work"
  touch "$dest/.done"
}

build_gtest_mingw() {
  local dest="$cache/gtest-mingw-$GTEST_DEB_VERSION-$CACHE_LAYOUT"
  [ -f "$dest/.done" ] && return
  log "building googletest for MinGW into $dest"
  local work; work=$(mktemp -d)
  cmake -S /usr/src/googletest -B "$work" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$dest" -DBUILD_GMOCK=ON -Dgtest_disable_pthreads=OFF >/dev/null
  cmake --build "$work" -j "$jobs" >/dev/null
  cmake --install "$work" >/dev/null
  rm -rf "$work"
  touch "$dest/.done"
}

# Header-only libraries for MinGW: only their own include folders, never /usr/include.
copy_mingw_headers() {
  local dest="$cache/mingw-headers-$CACHE_LAYOUT"
  [ -f "$dest/.done" ] && return
  log "copying header-only libraries for MinGW into $dest"
  rm -rf "$dest"; mkdir -p "$dest"
  cp -r /usr/include/spdlog /usr/include/fmt /usr/include/nlohmann "$dest/"
  cp /usr/include/zmq.hpp /usr/include/zmq_addon.hpp "$dest/"
  touch "$dest/.done"
}

# The pinned wheels of deps/python-wheels.txt, each downloaded for its own
# interpreter and platform (read from its file name) and kept only when its
# SHA-256 matches.
fetch_python_wheels() {
  local dest="$cache/python-wheels-$CACHE_LAYOUT"
  mkdir -p "$dest"
  local set file sha
  while read -r set file sha; do
    case "$set" in ''|'#'*) continue ;; esac
    if [ -f "$dest/$file" ] && [ "$(sha256sum "$dest/$file" | cut -d' ' -f1)" = "$sha" ]; then continue; fi
    local name version python abi platform work
    IFS=- read -r name version python abi platform <<<"${file%.whl}"
    work=$(mktemp -d)
    log "downloading $file"
    # A compressed platform tag ("manylinux_2_26_x86_64.manylinux_2_28_x86_64") is one --platform each.
    local platforms=()
    local tag
    for tag in ${platform//./ }; do platforms+=(--platform "$tag"); done
    /usr/bin/python3 -m pip download -q --no-deps --only-binary :all: --dest "$work" \
      --implementation cp --python-version "${python#cp}" --abi "$abi" "${platforms[@]}" \
      "$name==$version" >/dev/null
    if [ ! -f "$work/$file" ] || [ "$(sha256sum "$work/$file" | cut -d' ' -f1)" != "$sha" ]; then
      rm -rf "$work"
      log "$file: missing or its SHA-256 is not $sha"
      return 1
    fi
    mv "$work/$file" "$dest/$file"
    rm -rf "$work"
  done <"$root/deps/python-wheels.txt"
}

install_packages
build_mingw zmq zeromq3 "$ZMQ_DEB_VERSION" zmq_mingw
build_mingw minizip minizip "$MINIZIP_DEB_VERSION" minizip_mingw
build_luau native
build_luau mingw
build_gtest_mingw
copy_mingw_headers
fetch_python_wheels
log "dependencies ready in $cache"
