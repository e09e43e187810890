#!/usr/bin/env bash
# The full benchmark run behind docs/benchmarks.md: makes the corpora (once),
# runs every library benchmark seven times, interleaved (medians), opens 200,000 entries
# with TZ unset and set, measures the peak memory of the big reads and of a
# streamed write, how often a close of a large file reports and asks to cancel,
# times appends to large archives and the zipkit tool against the other tools,
# and draws the chart.
# Output goes to build/bench-results/.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup test bench
cmake --preset release > /dev/null
cmake --build --preset release -j "$(nproc)" --target zipkit-bench zipkit-tool > /dev/null

corpus=$PWD/build/bench-corpus
results=$PWD/build/bench-results
mkdir -p "$results"
python3 bench/make_corpus.py "$corpus"
export ZIPKIT_BENCH_CORPUS=$corpus
bench=build/release/bench/zipkit-bench

echo "== library against raw libzip (TZ=:/etc/localtime)"
TZ=:/etc/localtime "$bench" --benchmark_filter=-Latency --benchmark_repetitions=7 --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_out="$results/library.json" --benchmark_out_format=json > /dev/null
python3 bench/summarize.py "$results/library.json" | tee "$results/library.md"

echo "== opening 200,000 entries, TZ unset and set"
env -u TZ "$bench" --benchmark_filter='BM_Open/tiny' --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep median | sed 's/^/TZ unset: /' | tee "$results/tz.txt"
TZ=:/etc/localtime "$bench" --benchmark_filter='BM_Open/tiny' --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep median | sed 's/^/TZ set:   /' | tee -a "$results/tz.txt"

echo "== peak memory of one big read (KiB, whole process)"
: > "$results/memory.txt"
for big in big-deflated big-stored past-pow2; do
  for way in zipkit libzip libzip-sized; do
    peak=$( { /usr/bin/time -f '%M' "$bench" --benchmark_filter="^BM_ReadBig/$big/$way\$" \
              --benchmark_min_time=0.0001 > /dev/null; } 2>&1 | tail -n 1)
    entry=$(python3 -c "import zipfile,sys; print(zipfile.ZipFile(sys.argv[1]).infolist()[0].file_size // 1024)" "$corpus/$big.zip")
    echo "$big $way peak ${peak} KiB, entry ${entry} KiB, ratio $(python3 -c "print(f'{$peak/$entry:.3f}')")" | tee -a "$results/memory.txt"
  done
done

echo "== peak memory of streaming generated content through a reader into an archive (KiB, whole process)"
: > "$results/stream.txt"
for way in zipkit zipkit-every-core libzip; do
  peak=$( { /usr/bin/time -f '%M' "$bench" --benchmark_filter="^BM_StreamWrite/generated/$way\$" \
            --benchmark_min_time=0.0001 > /dev/null; } 2>&1 | tail -n 1)
  echo "stream $way peak ${peak} KiB, content $((384 * 1024)) KiB, ratio $(python3 -c "print(f'{$peak/(384*1024):.3f}')")" | tee -a "$results/stream.txt"
done

echo "== progress and cancel while one large file is written (largest gaps, and how soon a cancel stops)"
"$bench" --benchmark_filter=Latency --benchmark_repetitions=3 2>/dev/null | grep '^BM_' | grep -v '_\(mean\|median\|stddev\|cv\) ' \
  | tee "$results/latency.txt"

echo "== damaged archives recovered against other tools"
python3 bench/recovery.py build/release/tools/zipkit/zipkit | tee "$results/recovery.md"

echo "== one small file appended to archives of 10 MiB to 1 GiB"
python3 bench/append.py build/release/tools/zipkit/zipkit "$PWD/build/bench-append" 5 | tee "$results/append.md"

echo "== the zipkit tool against other tools"
python3 bench/compare.py "$corpus" build/release/tools/zipkit/zipkit 5 | tee "$results/tools.md"
gnuplot -e "data='$corpus/compare.dat'; out='docs/benchmarks.png'" bench/chart.gp
echo "chart: docs/benchmarks.png"
