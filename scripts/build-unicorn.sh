#!/usr/bin/env bash
# Builds the patched CPU library (third_party/unicorn/) into the cache folder
# the build looks in, once per patch:
#   scripts/build-unicorn.sh            build unless already there
#   scripts/build-unicorn.sh --print    print the folder and exit
# Debian's source package of libunicorn-dev is fetched with apt-get source
# through a private source list and apt state (the machine's apt sources
# stay as they are), checked against its .dsc, patched, and built for x86
# only. QBX_CACHE sets the cache root (default ~/.cache/qbxboot).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
patch="$root/third_party/unicorn/qbx-cpu.patch"
version=2.0.1.post1-1
tag="$(sha256sum "$patch" | cut -c1-12)"
cache="${QBX_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/qbxboot}"
dest="$cache/unicorn-$version-$tag"
if [ "${1:-}" = --print ]; then echo "$dest"; exit 0; fi
if [ -f "$dest/lib/libunicorn.a" ] && [ -f "$dest/include/unicorn/unicorn.h" ]; then exit 0; fi

for tool in apt-get dpkg-source cmake make cc; do
  command -v "$tool" >/dev/null || { echo "build-unicorn: $tool is missing (scripts/install-deps.sh board)" >&2; exit 1; }
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
# The archive the machine's apt uses, as a deb-src line of our own.
mirror=http://deb.debian.org/debian
suite="$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")"
apt="$work/apt"
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main" >"$apt/sources.list"
opts=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=/dev/null"
      -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o "Debug::NoLocking=1"
      -o "APT::Sandbox::User=$(id -un)")
echo "build-unicorn: fetching Debian's unicorn-engine $version" >&2
apt-get "${opts[@]}" -qq update
(cd "$work" && apt-get "${opts[@]}" -qq source --download-only "unicorn-engine=$version")
# dpkg-source checks the files against the .dsc (the .dsc itself came
# through apt's signed index).
(cd "$work" && dpkg-source -x unicorn-engine_$version.dsc src >"$work/unpack.log" 2>&1) ||
  { cat "$work/unpack.log" >&2; exit 1; }
patch -d "$work/src" -p1 --quiet <"$patch"
echo "build-unicorn: building the x86 target" >&2
cmake -S "$work/src" -B "$work/build" -DCMAKE_BUILD_TYPE=Release -DUNICORN_ARCH=x86 \
  -DUNICORN_BUILD_TESTS=OFF -DCMAKE_INSTALL_PREFIX="$dest.tmp" -DCMAKE_POSITION_INDEPENDENT_CODE=ON >/dev/null
cmake --build "$work/build" -j"$(nproc)" >/dev/null
rm -rf "$dest.tmp"
cmake --install "$work/build" >/dev/null
rm -rf "$dest"
mv "$dest.tmp" "$dest"
echo "build-unicorn: $dest" >&2
