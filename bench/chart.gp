# Throughput per workload and tool family, from the compare.dat that
# bench/compare.py writes:
#   gnuplot -e "data='build/bench-corpus/compare.dat'; out='docs/benchmarks.png'" bench/chart.gp
set terminal pngcairo size 1400,650 font "sans,10"
set output out
set title "Whole-process throughput, MiB/s of uncompressed data (higher is better)"
set style data histogram
set style histogram cluster gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set xtics rotate by -25 scale 0 nomirror
set key top right
set grid ytics
set ylabel "MiB/s"
set yrange [0:*]
set datafile missing "?"
plot data using 2:xtic(1) title columnheader(2), \
     '' using 3 title columnheader(3), \
     '' using 4 title columnheader(4), \
     '' using 5 title columnheader(5), \
     '' using 6 title columnheader(6)
