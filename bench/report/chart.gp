# Chart of the performance report: gnuplot -e "dir='WORK'" chart.gp > chart.png
# Reads WORK/chart-data.dat, chart-meta.dat and chart-scale.dat written by
# `report_bench summarise`.
set terminal pngcairo size 1200,1000 font "DejaVu Sans,10"
set datafile missing "?"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set key top left horizontal

# Data lines of a file (comments excluded); sections a run skipped have none.
rows(f) = int(system("grep -vc '^#' '".f."' 2>/dev/null || true"))

set multiplot

# Data path: the API's throughput over each other way's.
set origin 0, 0.5
set size 1, 0.5
set title "Data path: API throughput / other way (above 1: the API is faster)"
set ylabel "ratio"
set yrange [0:1.2<*]
set xtics rotate by -20 noenhanced
if (rows(dir."/chart-data.dat") > 0) {
  plot dir."/chart-data.dat" using 2:xtic(1) title "API / libgfapi" lc rgb "#1f77b4", \
       "" using 3 title "API / fio gfapi engine" lc rgb "#ff7f0e", \
       "" using 4 title "API / FUSE mount" lc rgb "#2ca02c", \
       1 with lines dt 2 lc rgb "black" notitle, \
       0.95 with lines dt 3 lc rgb "red" notitle
} else {
  set label 1 "not measured" at graph 0.5, 0.5 center
  plot [1:2] [0:1] NaN notitle
  unset label 1
}

# Metadata: the same per operation.
set origin 0, 0
set size 0.5, 0.5
set title "Metadata: API operations per second / other way"
set xtics norotate
if (rows(dir."/chart-meta.dat") > 0) {
  plot dir."/chart-meta.dat" using 2:xtic(1) title "API / libgfapi" lc rgb "#1f77b4", \
       "" using 3 title "API / FUSE mount" lc rgb "#2ca02c", \
       1 with lines dt 2 lc rgb "black" notitle, \
       0.95 with lines dt 3 lc rgb "red" notitle
} else {
  set label 1 "not measured" at graph 0.5, 0.5 center
  plot [1:2] [0:1] NaN notitle
  unset label 1
}

# Scaling: operations per second against host threads.
set origin 0.5, 0
set size 0.5, 0.5
set style data linespoints
set title "Scaling: 4 KiB asynchronous reads"
set xlabel "host threads"
set ylabel "operations per second"
set logscale x 2
set xtics auto
set yrange [0:*]
if (rows(dir."/chart-scale.dat") > 0) {
  plot dir."/chart-scale.dat" using 1:2 title "API" lw 2 pt 7 lc rgb "#1f77b4", \
       "" using 1:3 title "libgfapi" lw 2 pt 5 lc rgb "#d62728"
} else {
  set label 1 "not measured" at graph 0.5, 0.5 center
  plot [1:2] [0:1] NaN notitle
  unset label 1
}

unset multiplot
