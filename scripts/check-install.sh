#!/usr/bin/env bash
# Checks that the install is a self-contained prefix a third-party host can
# build against: installs the release build, moves the prefix elsewhere (a
# copied prefix must keep working), checks the run paths of everything
# installed and where the plug-in's libraries resolve, then builds the example
# host of examples/host against the moved prefix only, once through its CMake
# package and once through pkg-config, and runs both.
#
#   scripts/check-install.sh        (after scripts/setup.sh release or scripts/test.sh)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$here/build/release"
[ -f "$build/CMakeCache.txt" ] || "$here/scripts/setup.sh" release
cmake --build "$build"

log() { printf '[check-install] %s\n' "$*" >&2; }
fail() { log "FAILED: $*"; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/installed" >/dev/null
mv "$work/installed" "$work/moved"
prefix="$work/moved"

# Every run path element is $ORIGIN-based: no absolute path (into the build or
# the FFmpeg build cache), no relative and no empty element.
checked=0
while IFS= read -r -d '' file; do
  head -c 4 "$file" | grep -q $'\x7fELF' || continue
  checked=$((checked + 1))
  paths="$(readelf -d "$file" | sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p')"
  [ -n "$paths" ] || continue
  case ":$paths:" in *::*) fail "$file has an empty run path element: $paths" ;; esac
  IFS=: read -r -a elements <<<"$paths"
  for element in "${elements[@]}"; do
    case "$element" in
    '$ORIGIN' | '$ORIGIN/'*) ;;
    *) fail "$file has the run path element $element" ;;
    esac
  done
done < <(find "$prefix" -type f -print0)
[ "$checked" -gt 0 ] || fail "no binaries installed"
log "$checked installed binaries have \$ORIGIN-based run paths only"

# The plug-in finds every library of its own and of FFmpeg inside the prefix.
plugin="$prefix/lib/liboruffmpeg.so"
[ -f "$plugin" ] || fail "no plug-in in $prefix/lib"
for soname in liboruffmpeg.so.0 liboru.so.0 libtztools.so.0; do
  [ -e "$prefix/lib/$soname" ] || fail "$soname is not installed"
done
outside="$(env -u LD_LIBRARY_PATH ldd "$plugin" | grep -E 'lib(oru|tztools|av|sw|postproc)' | grep -v "=> $prefix/" || true)"
[ -z "$outside" ] || fail "the plug-in resolves libraries outside the prefix: $outside"

# The example host through the CMake package, then through pkg-config.
cmake -S "$here/examples/host" -B "$work/example-cmake" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
cmake --build "$work/example-cmake" >/dev/null
env -u LD_LIBRARY_PATH "$work/example-cmake/example-host" || fail "the example host built with CMake"

export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
# shellcheck disable=SC2046
c++ -std=c++20 -O2 "$here/examples/host/ExampleHost.cpp" -o "$work/example-pkg-config" \
  $(pkg-config --cflags --libs oru) -Wl,-rpath,"$(pkg-config --variable=libdir oru)" \
  -DORU_PLUGIN_PATH="\"$(pkg-config --variable=plugin oru)\""
env -u LD_LIBRARY_PATH "$work/example-pkg-config" || fail "the example host built with pkg-config"
log "the example host builds and runs against the moved prefix"
