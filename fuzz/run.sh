#!/usr/bin/env bash
# Fuzzes the archive target for SECONDS (default 60) on all cores but one.
#
# libzip is built from Debian's source with the same sanitizers and coverage
# instrumentation as zipkit, so the fuzzer sees into libzip and catches memory
# errors there too. Runs start from freshly made seeds plus the kept crash
# inputs; new inputs go to build/fuzz/corpus, a crash to build/fuzz/artifacts
# and ends the run with a non-zero status.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup fuzz
seconds=${1:-60}
work=$PWD/build/fuzz
flags="-fsanitize=address,undefined,fuzzer-no-link -fno-sanitize-recover=all -fno-omit-frame-pointer -g -O1"

if [ ! -f "$work/libzip/lib/pkgconfig/libzip.pc" ]; then
  scripts/fetch-libzip-source build/libzip-source
  cmake -S build/libzip-source -B "$work/libzip-build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang-14 -DCMAKE_C_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DCMAKE_INSTALL_PREFIX="$work/libzip" -DCMAKE_INSTALL_LIBDIR=lib -DBUILD_SHARED_LIBS=ON \
    -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF \
    -DENABLE_MBEDTLS=OFF -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF \
    -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF > /dev/null
  cmake --build "$work/libzip-build" -j "$(nproc)" > /dev/null
  cmake --install "$work/libzip-build" > /dev/null
fi

PKG_CONFIG_PATH=$work/libzip/lib/pkgconfig cmake --preset fuzz > /dev/null
cmake --build --preset fuzz -j "$(nproc)" --target zipkit-fuzzer > /dev/null

mkdir -p "$work/corpus" "$work/seeds" "$work/artifacts"
python3 fuzz/make_corpus.py "$work/seeds" > /dev/null
jobs=${FUZZ_JOBS:-$(( $(nproc) > 1 ? $(nproc) - 1 : 1 ))}
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
set +e
"$work/fuzz/zipkit-fuzzer" -max_total_time="$seconds" -timeout=20 -max_len=65536 -rss_limit_mb=2048 \
  -dict=fuzz/zip.dict -fork="$jobs" -ignore_crashes=0 -artifact_prefix="$work/artifacts/" \
  "$work/corpus" "$work/seeds" fuzz/regressions > "$work/last-run.log" 2>&1
status=$?
set -e
grep -E "^#[0-9]+:" "$work/last-run.log" | tail -n 3
grep -E "ERROR|invariant broken|Test unit written" "$work/last-run.log" | head -n 10 || true
echo "fuzzed for $seconds s: $(grep -E '^#[0-9]+:' "$work/last-run.log" | tail -n 1 | cut -d: -f1) runs, status $status"
exit "$status"
