#!/usr/bin/env bash
# Prepares a Debian 12 machine for building the plug-in: system packages,
# FFmpeg 7.1 (found through pkg-config, or built once into a cache), then
# configures and builds the project with the given CMake preset.
#
#   scripts/setup.sh [preset]        (default preset: release)
#
# Settings (environment):
#   FFMPEG_PREFIX   use the FFmpeg installed under this prefix, build nothing
#   ORU_CACHE_DIR   where built FFmpeg versions are kept (default ~/.cache/oru-plugin)
set -euo pipefail
shopt -s inherit_errexit

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
preset="${1:-release}"
cache_dir="${ORU_CACHE_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/oru-plugin}"
jobs="$(nproc)"

log() { printf '[setup] %s\n' "$*" >&2; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# ---------------------------------------------------------------- packages
build_packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  dpkg-dev xz-utils nasm clang-format openssl clang libclang-rt-14-dev
  libx264-dev libx265-dev libfdk-aac-dev libzvbi-dev libgnutls28-dev zlib1g-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  # The RTSP server the stream tests pull from (GStreamer's, driven by Debian's python3).
  gir1.2-gst-rtsp-server-1.0 python3-gi gstreamer1.0-plugins-ugly
  # An independent AAC decoder the audio tests use as an oracle.
  faad
  # The servers the HLS (HTTP) and RTMP tests start on loopback.
  nginx-light libnginx-mod-rtmp
)

# The URI the machine's main Debian source uses; no host name is written
# into the project, it is read from the machine's own configuration.
debian_uri() {
  local uri=""
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    uri="$(awk '/^URIs:/ { for (i = 2; i <= NF; i++) if ($i !~ /security/) { print $i; exit } }' \
      /etc/apt/sources.list.d/debian.sources)"
  fi
  if [ -z "$uri" ] && [ -f /etc/apt/sources.list ]; then
    uri="$(awk '$1 == "deb" && $0 !~ /security/ { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z]+:\/\//) { print $i; exit } }' \
      /etc/apt/sources.list)"
  fi
  [ -n "$uri" ] || { log "cannot find the machine's Debian source"; exit 1; }
  printf '%s\n' "$uri"
}

ensure_apt_sources() {
  local uri changed=0
  uri="$(debian_uri)"
  # libfdk-aac-dev lives in bookworm's non-free component.
  local nonfree=/etc/apt/sources.list.d/oru-bookworm-nonfree.sources
  if [ ! -f "$nonfree" ]; then
    as_root tee "$nonfree" >/dev/null <<SRC
Types: deb
URIs: $uri
Suites: bookworm bookworm-updates
Components: non-free
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    changed=1
  fi
  # FFmpeg 7.1 source comes from the next release's source package.
  local trixie=/etc/apt/sources.list.d/oru-trixie-src.sources
  if [ ! -f "$trixie" ]; then
    as_root tee "$trixie" >/dev/null <<SRC
Types: deb-src
URIs: $uri
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    changed=1
  fi
  if [ "$changed" -eq 1 ] || [ ! -f /var/lib/apt/.oru-updated ]; then
    as_root apt-get update -qq
    as_root touch /var/lib/apt/.oru-updated
  fi
}

ensure_packages() {
  local missing=()
  for p in "${build_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    log "installing: ${missing[*]}"
    ensure_apt_sources
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# ---------------------------------------------------------------- FFmpeg
ffmpeg_configure_flags=(
  --enable-shared --disable-static --disable-doc --disable-debug
  --enable-gpl --enable-nonfree --enable-version3
  --enable-libx264 --enable-libx265 --enable-libfdk-aac --enable-libzvbi --enable-gnutls
)

have_system_ffmpeg() {
  pkg-config --atleast-version=61.19 libavcodec 2>/dev/null &&
    pkg-config --exists libavformat libavfilter libavutil libswresample libswscale 2>/dev/null
}

build_ffmpeg() {
  ensure_apt_sources
  local work="$cache_dir/src"
  mkdir -p "$work"
  local tarball
  tarball="$(ls "$work"/ffmpeg_7.1*.orig.tar.xz 2>/dev/null | sort -V | tail -n 1 || true)"
  if [ -z "$tarball" ]; then
    log "fetching FFmpeg source package of trixie"
    (cd "$work" && apt-get source --download-only -qq ffmpeg/trixie 2>&1 >/dev/null | grep -v "unsandboxed" >&2 || true)
    tarball="$(ls "$work"/ffmpeg_7.1*.orig.tar.xz 2>/dev/null | sort -V | tail -n 1 || true)"
  fi
  [ -n "$tarball" ] || { log "no FFmpeg 7.1 source tarball found"; exit 1; }
  local version
  version="$(basename "$tarball" | sed -E 's/^ffmpeg_([0-9.]+)\.orig.*/\1/')"
  local key
  key="$(printf '%s\n' "$version" "${ffmpeg_configure_flags[@]}" | sha256sum | cut -c1-12)"
  local prefix="$cache_dir/ffmpeg-$version-$key"
  if [ -f "$prefix/.complete" ]; then
    printf '%s\n' "$prefix"
    return
  fi
  log "building FFmpeg $version into $prefix (once; reused afterwards)"
  local build="$work/build-$version-$key"
  rm -rf "$build" "$prefix"
  mkdir -p "$build"
  tar -xf "$tarball" -C "$build" --strip-components=1
  (
    cd "$build"
    ./configure --prefix="$prefix" "${ffmpeg_configure_flags[@]}" \
      --extra-ldflags="-Wl,-rpath,$prefix/lib" >"$build/configure.log" 2>&1 ||
      { tail -n 30 "$build/configure.log" >&2; exit 1; }
    make -j"$jobs" >"$build/make.log" 2>&1 || { tail -n 30 "$build/make.log" >&2; exit 1; }
    make install >"$build/install.log" 2>&1
  )
  rm -rf "$build"
  touch "$prefix/.complete"
  printf '%s\n' "$prefix"
}

ffmpeg_prefix() {
  if [ -n "${FFMPEG_PREFIX:-}" ]; then
    printf '%s\n' "$FFMPEG_PREFIX"
  elif have_system_ffmpeg; then
    printf '\n'
  else
    build_ffmpeg
  fi
}

# ---------------------------------------------------------------- main
ensure_packages
prefix="$(ffmpeg_prefix)"
if [ -n "$prefix" ]; then
  log "FFmpeg: $prefix"
else
  log "FFmpeg: system ($(pkg-config --modversion libavcodec))"
fi
printf '%s\n' "$prefix" >"$here/.ffmpeg-prefix"

if [ "$preset" != "none" ]; then
  cmake --preset "$preset" -DFFMPEG_PREFIX="$prefix" >/dev/null
  cmake --build --preset "$preset"
fi
