# Chart of the direct calls' rounds:
#   gnuplot -e "data='docs/performance/direct-chart.dat'" bench/report/direct_chart.gp > docs/performance/direct-chart.png
# Left: throughput of the API over fio's gfapi engine at QD 1, one point per
# round (goal: at least 0.97, dashed). Right: CPU per operation of the API
# over libgfapi with both held to one rate (goal: at most 1.05, dashed). A
# bar marks each row's median.
set terminal pngcairo size 1000,420 font "DejaVu Sans,10"
set multiplot layout 1,2
set grid ytics
set key off
set xtics scale 0
set title "API / fio gfapi: throughput at QD 1, per round\n(higher is better)"
set xrange [-0.5:1.5]
set yrange [0.6:1.8]
set xtics ("4 KiB random read" 0, "4 KiB random write" 1)
set arrow 1 from -0.5,0.97 to 1.5,0.97 nohead dt 2 lc rgb "#d62728"
plot data index 0 using ($1 + (rand(0) - 0.5) * 0.2):2 with points pt 7 ps 0.8 lc rgb "#1f77b4", \
     data index 2 using 1:2:(0.2):(0.003) with boxxyerror fs solid lc rgb "#000000"
unset arrow 1
set title "API / libgfapi: CPU per operation at 4 000 reads a second,\nper round (lower is better)"
set xrange [-0.5:3.5]
set yrange [0.9:1.2]
set xtics ("QD 16" 0, "1 thread" 1, "4 threads" 2, "16 threads" 3)
set arrow 2 from -0.5,1.05 to 3.5,1.05 nohead dt 2 lc rgb "#d62728"
plot data index 1 using ($1 + (rand(0) - 0.5) * 0.2):2 with points pt 7 ps 0.8 lc rgb "#ff7f0e", \
     data index 3 using 1:2:(0.2):(0.0008) with boxxyerror fs solid lc rgb "#000000"
unset multiplot
