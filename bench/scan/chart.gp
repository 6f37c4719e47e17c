# Chart of the scan benchmark: gnuplot -e "data='tools.dat'" chart.gp > scan-chart.png
# Reads the tools table that bench/scan/run.sh writes (round, then seconds
# per way) and plots each way's seconds round by round.
set terminal pngcairo size 1000,500 font "DejaVu Sans,10"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set key top left horizontal
set title "Walk and listing of the scan tree: seconds per round (lower is faster)"
set ylabel "seconds"
set yrange [0:*]
set xlabel "round"
plot data using 2:xtic(1) title "libgfapi walk, 16 threads (reference)" lc rgb "#7f7f7f", \
     "" using 3 title "moxfs find" lc rgb "#1f77b4", \
     "" using 4 title "moxfs du -s" lc rgb "#aec7e8", \
     "" using 5 title "find (FUSE)" lc rgb "#ff7f0e", \
     "" using 6 title "du -s (FUSE)" lc rgb "#ffbb78", \
     "" using 7 title "ls -l (FUSE)" lc rgb "#2ca02c", \
     "" using 8 title "moxfs ls -l" lc rgb "#98df8a"
