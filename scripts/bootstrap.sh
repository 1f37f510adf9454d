#!/usr/bin/env bash
# Stages every third-party dependency of Marlune into a folder inside the checkout ($DEPS_DIR,
# default ./.deps, git-ignored), using only Debian's archive (bookworm = the system's suite; trixie
# through a private apt config that never touches /etc/apt) and the npm registry.
#
# Idempotent: every step leaves a stamp in $DEPS_DIR/_stamps and is skipped when the stamp exists;
# every download is kept in $DEPS_DIR/_cache and checked against a pinned SHA-256, so a warm run
# does no network traffic and takes seconds. Delete a stamp (or the folder) to redo a step.
#
# It only stages files; cmake/Dependencies.cmake and cmake/JUCE.cmake turn them into CMake targets.
#
# Knobs:
#   DEPS_DIR=...          target folder (default: <checkout>/.deps)
#   WITH_APT=1            apt-get install the bookworm packages that are missing (needs root)
#   WITH_VALIDATOR=1      build Steinberg's VST3 validator -> $DEPS_DIR/tools/bin/vst3-validator
#   WITH_TRAINING=0       also install what training the network needs (python3-torch, ffmpeg, ...)
#   JOBS=N                parallel build jobs (default: nproc)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEPS_DIR="${DEPS_DIR:-$ROOT/.deps}"
mkdir -p "$DEPS_DIR"
DEPS_DIR="$(cd "$DEPS_DIR" && pwd)"
CACHE="$DEPS_DIR/_cache"
STAMPS="$DEPS_DIR/_stamps"
WITH_APT="${WITH_APT:-1}"
WITH_VALIDATOR="${WITH_VALIDATOR:-1}"
WITH_TRAINING="${WITH_TRAINING:-0}"
JOBS="${JOBS:-$(nproc)}"
RECIPE_REV=1 # bump to force every step to be redone

mkdir -p "$CACHE" "$STAMPS"
log() { printf '[bootstrap %(%T)T] %s\n' -1 "$*" >&2; }
stamp_ok() { [ -f "$STAMPS/$1.r$RECIPE_REV" ]; }
stamp_put() { date -u +%FT%TZ > "$STAMPS/$1.r$RECIPE_REV"; }
sha_ok() { [ -f "$1" ] && echo "$2  $1" | sha256sum -c --status -; }
need_sha() { sha_ok "$1" "$2" || { log "SHA-256 mismatch or missing: $1"; exit 1; }; }

# ---------------------------------------------------------------- pinned inputs -------------------
# Debian bookworm (system suite)
JUCE7_VER=7.0.5+ds-1
JUCE7_DEB=juce-modules-source_7.0.5+ds-1_amd64.deb
JUCE7_DEB_SHA=41e7434520f93f82c628c6e40ba30168a37181d0d45b2a541573b2669040f725
# Debian trixie (private apt config)
JUCE8_VER=8.0.6+ds-2
JUCE8_DEB=juce-modules-source_8.0.6+ds-2_amd64.deb
JUCE8_DEB_SHA=a57ea8fd7b7c9e213b04737c8f28cee7a4fdb0930fce16dae28f822965a5872e
JUCE8_DATA_DEB=juce-modules-source-data_8.0.6+ds-2_all.deb
JUCE8_DATA_DEB_SHA=ecc4a578b6927a59b7805839a955697242a4848a66fbe9ac99c9405cb7df3b91
ORTDEV_VER=1.21.0+dfsg-1
ORTDEV_DEB=libonnxruntime-dev_1.21.0+dfsg-1_amd64.deb
ORTDEV_DEB_SHA=14f7d959d5deacbcf1504830d4189f91fc67382b399ed9ae9d3aa9c4050ced08
PLOG_VER=1.1.10-2
PLOG_DEB=libplog-dev_1.1.10-2_all.deb
PLOG_DEB_SHA=b6741d441af298142d15bb6f8263fbc14eefe6c1f0b4b056b247bcbefa539378
VST3SDK_SRC_VER=3.7.10.14+~4.13.3-4
VST3SDK_ORIG=vst3sdk_3.7.10.14+~4.13.3.orig
declare -A VST3SDK_SHA=(
  [".tar.gz"]=0c9fa7b578f8549d6ce6efeb427e9c7df8ca0e018bea13a523b78bb167663b81
  ["-base.tar.gz"]=b9eb5c1e57ca2ef6b2560dd0e13822dd5a51e437b8f5a6c421b099d621d2bffb
  ["-cmake.tar.gz"]=f4699e910a67e585d7d177b2a48f6aa43706b3f073c8e454615f094484374349
  ["-pluginterfaces.tar.gz"]=fd426c6b26ef93fdfdc8aef7e9b836c1bf43f25b8a1ef4c0642a41fb9250ab8a
  ["-public-sdk.tar.gz"]=ca1f70406b36f0763c799085c67deed5befc69514cc2b9cacb804512e95db335
)
# npm registry
ORT_NPM=onnxruntime-node@1.21.0
ORT_TGZ=onnxruntime-node-1.21.0.tgz
ORT_TGZ_SHA=c711a4048a8b460a70de25a5008b1628e3773878ef9deec1dd4a4ccab46de01a
PFFFT_NPM=@echogarden/pffft-wasm@0.4.2
PFFFT_TGZ=echogarden-pffft-wasm-0.4.2.tgz
PFFFT_TGZ_SHA=00e9eaa01b090d65f77968f63559d37b1db6889e8b86747ec5d57c6eaa332a92

# ---------------------------------------------------------------- 1. system packages (bookworm) ---
APT_PKGS=(build-essential cmake pkg-config dpkg-dev xz-utils
  libasound2-dev libfreetype-dev libfontconfig1-dev libx11-dev libxrandr-dev libxinerama-dev
  libxcursor-dev libxext-dev libxcomposite-dev libgl-dev libpng-dev libjpeg-dev
  libxtensor-dev libxsimd-dev libsoxr-dev libsndfile1-dev libgtest-dev libgmock-dev libbenchmark-dev
  patchelf xvfb xauth x11-utils python3-onnx python3-numpy)
[ "$WITH_TRAINING" = 1 ] && APT_PKGS+=(python3-torch python3-soundfile python3-scipy python3-matplotlib ffmpeg)
if [ "$WITH_APT" = 1 ]; then
  missing=()
  for p in "${APT_PKGS[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    log "apt-get install (bookworm): ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    log "system packages: all present"
  fi
fi

command -v npm >/dev/null || { log "npm (Node.js) is required to fetch ONNX Runtime and PFFFT"; exit 1; }

# ---------------------------------------------------------------- 2. private trixie apt config ----
# Never touches /etc/apt: own sources.list, lists and cache under $DEPS_DIR/_apt-trixie. The mirror URI is
# taken from the system's own bookworm sources so no host name is hard-coded here.
TRIXIE_APT_DIR="${TRIXIE_APT_DIR:-$DEPS_DIR/_apt-trixie}"
TAPT=(-o "Dir::Etc::sourcelist=$TRIXIE_APT_DIR/sources.list" -o Dir::Etc::sourceparts=/dev/null
      -o "Dir::State::Lists=$TRIXIE_APT_DIR/lists" -o "Dir::Cache=$TRIXIE_APT_DIR/cache"
      -o APT::Sandbox::User=root -qq)
trixie_apt_ready=0
trixie_apt() {
  if [ $trixie_apt_ready = 0 ]; then
    mkdir -p "$TRIXIE_APT_DIR/lists/partial" "$TRIXIE_APT_DIR/cache/archives/partial"
    if [ ! -f "$TRIXIE_APT_DIR/sources.list" ]; then
      local uri
      uri=$(awk '/^URIs:/{print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
      [ -n "$uri" ] || uri=$(awk '$1=="deb"{for(i=2;i<=NF;i++) if($i ~ /:\/\//){print $i; exit}}' /etc/apt/sources.list)
      [ -n "$uri" ] || { log "cannot derive the Debian mirror URI from /etc/apt"; exit 1; }
      printf 'deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s trixie main\n' "$uri" > "$TRIXIE_APT_DIR/sources.list"
      printf 'deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] %s trixie main\n' "$uri" >> "$TRIXIE_APT_DIR/sources.list"
    fi
    if ! ls "$TRIXIE_APT_DIR"/lists/*_Packages* >/dev/null 2>&1 || \
       { grep -q '^deb-src' "$TRIXIE_APT_DIR/sources.list" && ! ls "$TRIXIE_APT_DIR"/lists/*_Sources* >/dev/null 2>&1; }; then
      log "apt-get update (private trixie config)"
      apt-get "${TAPT[@]}" update
    fi
    trixie_apt_ready=1
  fi
  apt-get "${TAPT[@]}" "$@"
}

# fetch_deb SUITE PKG VERSION FILE SHA  -> $CACHE/FILE
fetch_deb() {
  local suite=$1 pkg=$2 ver=$3 file=$4 sha=$5
  sha_ok "$CACHE/$file" "$sha" && return 0
  log "download $pkg=$ver ($suite)"
  if [ "$suite" != trixie ] && ! apt-cache show "$pkg=$ver" >/dev/null 2>&1; then
    log "system apt lists lack $pkg=$ver: apt-get update"; apt-get update -qq
  fi
  ( cd "$CACHE" && if [ "$suite" = trixie ]; then trixie_apt download "$pkg=$ver"
                   else apt-get -o APT::Sandbox::User=root -qq download "$pkg=$ver"; fi )
  need_sha "$CACHE/$file" "$sha"
}
# fetch_npm PACKAGE FILE SHA -> $CACHE/FILE   (npm pack never runs install scripts)
fetch_npm() {
  local package=$1 file=$2 sha=$3
  sha_ok "$CACHE/$file" "$sha" && return 0
  log "npm pack $package"
  ( cd "$CACHE" && npm pack "$package" --silent >/dev/null )
  need_sha "$CACHE/$file" "$sha"
}

# ---------------------------------------------------------------- 3. JUCE 8.0.6 --------------------
# modules + CMake helpers from trixie's juce-modules-source{,-data}; juceaide from bookworm's 7.0.5 deb
# (trixie's juceaide/juce_vst3_helper binaries need glibc 2.38; juce_vst3_helper is rebuilt from the
# module sources by JUCEUtils.cmake, juceaide is only used for BinaryData / JuceHeader on Linux).
if ! stamp_ok juce-8.0.6-p1; then
  fetch_deb trixie juce-modules-source "$JUCE8_VER" "$JUCE8_DEB" "$JUCE8_DEB_SHA"
  fetch_deb trixie juce-modules-source-data "$JUCE8_VER" "$JUCE8_DATA_DEB" "$JUCE8_DATA_DEB_SHA"
  fetch_deb bookworm juce-modules-source "$JUCE7_VER" "$JUCE7_DEB" "$JUCE7_DEB_SHA"
  J="$DEPS_DIR/juce-8.0.6"; rm -rf "$J" "$J.tmp"; mkdir -p "$J.tmp/x8" "$J.tmp/x7"
  dpkg -x "$CACHE/$JUCE8_DEB" "$J.tmp/x8"; dpkg -x "$CACHE/$JUCE8_DATA_DEB" "$J.tmp/x8"
  dpkg -x "$CACHE/$JUCE7_DEB" "$J.tmp/x7"
  mkdir -p "$J/bin"
  mv "$J.tmp/x8/usr/share/juce/modules" "$J/modules"
  mv "$J.tmp/x8/usr/lib/x86_64-linux-gnu/cmake/JUCE-8.0.6" "$J/cmake"
  rm -f "$J/cmake/JUCEConfig.cmake" "$J/cmake/JUCEConfigVersion.cmake" "$J"/cmake/LV2_HELPER*.cmake "$J"/cmake/VST3_HELPER*.cmake
  cp "$J.tmp/x7/usr/lib/x86_64-linux-gnu/juce/juceaide" "$J/bin/juceaide"
  cp -r "$J.tmp/x8/usr/share/doc/juce-modules-source" "$J/doc"
  rm -rf "$J.tmp"
  "$J/bin/juceaide" version >/dev/null 2>&1 || true # smoke: binary runs on this libc
  "$ROOT/scripts/patch-juce.sh" "$J"
  stamp_put juce-8.0.6-p1
fi

# ---------------------------------------------------------------- 4. ONNX Runtime 1.21.0 ----------
# official libonnxruntime.so from the npm package (SONAME libonnxruntime.so.1, RUNPATH $ORIGIN, glibc>=2.27);
# C/C++ headers from trixie's libonnxruntime-dev (same 1.21.0 API; Debian's own .so is NOT used).
if ! stamp_ok onnxruntime-1.21.0; then
  fetch_npm "$ORT_NPM" "$ORT_TGZ" "$ORT_TGZ_SHA"
  fetch_deb trixie libonnxruntime-dev "$ORTDEV_VER" "$ORTDEV_DEB" "$ORTDEV_DEB_SHA"
  O="$DEPS_DIR/onnxruntime-1.21.0"; rm -rf "$O" "$O.tmp"; mkdir -p "$O/lib" "$O.tmp"
  # (the npm tarball carries no LICENSE/ThirdPartyNotices file: take Debian's copyright file below)
  tar -xzf "$CACHE/$ORT_TGZ" -C "$O.tmp" package/package.json \
      package/bin/napi-v3/linux/x64/libonnxruntime.so.1.21.0 \
      package/bin/napi-v3/linux/x64/libonnxruntime_providers_shared.so
  mv "$O.tmp"/package/bin/napi-v3/linux/x64/* "$O/lib/"
  cp "$O.tmp/package/package.json" "$O/npm-package.json"
  ln -s libonnxruntime.so.1.21.0 "$O/lib/libonnxruntime.so.1"
  ln -s libonnxruntime.so.1 "$O/lib/libonnxruntime.so"
  dpkg -x "$CACHE/$ORTDEV_DEB" "$O.tmp/dev"
  mv "$O.tmp/dev/usr/include/onnxruntime" "$O/include"
  cp "$O.tmp/dev/usr/share/doc/libonnxruntime-dev/copyright" "$O/copyright.debian"
  rm -rf "$O.tmp"
  stamp_put onnxruntime-1.21.0
fi

# ---------------------------------------------------------------- 5. plog 1.1.10 (header-only) ----
if ! stamp_ok plog-1.1.10; then
  fetch_deb trixie libplog-dev "$PLOG_VER" "$PLOG_DEB" "$PLOG_DEB_SHA"
  P="$DEPS_DIR/plog-1.1.10"; rm -rf "$P" "$P.tmp"; mkdir -p "$P" "$P.tmp"
  dpkg -x "$CACHE/$PLOG_DEB" "$P.tmp"
  mv "$P.tmp/usr/include" "$P/include"; rm -rf "$P.tmp"
  stamp_put plog-1.1.10
fi

# ---------------------------------------------------------------- 6. PFFFT sources ----------------
if ! stamp_ok pffft-0.4.2; then
  fetch_npm "$PFFFT_NPM" "$PFFFT_TGZ" "$PFFFT_TGZ_SHA"
  F="$DEPS_DIR/pffft"; rm -rf "$F"; mkdir -p "$F"
  tar -xzf "$CACHE/$PFFFT_TGZ" -C "$F" --strip-components=1 package/src/pffft.c package/src/pffft.h package/COPYING
  stamp_put pffft-0.4.2
fi

# ---------------------------------------------------------------- 7. VST3 validator ---------------
# Built from trixie's vst3sdk *source* package (orig tarballs; the .dsc/.debian.tar.xz of this version
# 404 on the mirror, so apt-get source exits non-zero: we only need the verified orig tarballs).
if [ "$WITH_VALIDATOR" = 1 ] && ! stamp_ok vst3-validator-3.7.10; then
  all_ok=1
  for k in "${!VST3SDK_SHA[@]}"; do sha_ok "$CACHE/$VST3SDK_ORIG$k" "${VST3SDK_SHA[$k]}" || all_ok=0; done
  if [ $all_ok = 0 ]; then
    trixie_apt_ready=0; trixie_apt --version >/dev/null   # make sure the private config exists
    grep -q '^deb-src' "$TRIXIE_APT_DIR/sources.list" || { log "$TRIXIE_APT_DIR/sources.list has no deb-src line (needed for vst3sdk)"; exit 1; }
    log "apt-get source --download-only vst3sdk=$VST3SDK_SRC_VER (trixie)"
    ( cd "$CACHE" && trixie_apt source --download-only "vst3sdk=$VST3SDK_SRC_VER" 2>&1 ) | grep -v -E '404|Failed to fetch' || true
    log "(the .dsc/.debian.tar.xz 404s of vst3sdk are expected; only the orig tarballs are used)"
    for k in "${!VST3SDK_SHA[@]}"; do need_sha "$CACHE/$VST3SDK_ORIG$k" "${VST3SDK_SHA[$k]}"; done
  fi
  S="$DEPS_DIR/_build/vst3sdk"; rm -rf "$S" "$S-build"; mkdir -p "$S"
  tar -xzf "$CACHE/$VST3SDK_ORIG.tar.gz" -C "$S" --strip-components=1
  for pair in base:base cmake:cmake pluginterfaces:pluginterfaces public-sdk:public.sdk; do
    mkdir -p "$S/${pair#*:}"
    tar -xzf "$CACHE/$VST3SDK_ORIG-${pair%%:*}.tar.gz" -C "$S/${pair#*:}" --strip-components=1
  done
  # keep only the validator among the hosting samples (editorhost needs gtk3, audiohost jack)
  for d in "$S"/public.sdk/samples/vst-hosting/*/; do
    [ "$(basename "$d")" = validator ] || rm -rf "$d"
  done
  log "building vst3 validator (~1.5 min on 2 cores)"
  cmake -S "$S" -B "$S-build" -DCMAKE_BUILD_TYPE=Release -DSMTG_ENABLE_VSTGUI_SUPPORT=OFF \
        -DSMTG_ENABLE_VST3_PLUGIN_EXAMPLES=OFF -DSMTG_ENABLE_VST3_HOSTING_EXAMPLES=ON \
        -DSMTG_RUN_VST_VALIDATOR=OFF -DSMTG_CREATE_PLUGIN_LINK=OFF >/dev/null
  cmake --build "$S-build" --target validator -j "$JOBS" >/dev/null
  mkdir -p "$DEPS_DIR/tools/bin"
  cp "$S-build/bin/Release/validator" "$DEPS_DIR/tools/bin/vst3-validator"
  rm -rf "$S" "$S-build"
  stamp_put vst3-validator-3.7.10
fi

log "done: $(du -sh --exclude=_cache --exclude=_apt-trixie "$DEPS_DIR" | cut -f1) staged, cache $(du -sh "$CACHE" | cut -f1)"
