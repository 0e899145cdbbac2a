# Bar charts of the phase medians, one panel per durability level (normal: columns 2-4, full:
# columns 5-7 of the data file): one group per phase, one bar per system, log scale because the
# systems can lie orders of magnitude apart.
# gnuplot -e "datafile='chart.dat'; outfile='chart.png'; subtitle='...'" bench/chart.gp
if (!exists("subtitle")) subtitle = ""
if (!exists("normaltitle")) normaltitle = "normal durability"
if (!exists("fulltitle")) fulltitle = "full durability"
set terminal pngcairo size 1100,1000 enhanced font "DejaVu Sans,11"
set output outfile
set style data histograms
set style histogram clustered gap 1.5
set style fill solid 0.85 border rgb "#333333"
set boxwidth 0.9
set logscale y
set format y "10^{%L}"
set ylabel "milliseconds (log scale)"
set grid ytics mytics lc rgb "#dddddd"
set key top right
set datafile missing "?"
set datafile separator "\t"
set yrange [*:*]
set xtics nomirror
set linetype 1 lc rgb "#1f6fb4"
set linetype 2 lc rgb "#e08a1e"
set linetype 3 lc rgb "#3a9a46"
set multiplot layout 2,1 title "Verbarium storage benchmark: median time per phase (lower is better)\n{/*0.85 ".subtitle."}"
set title normaltitle
plot datafile using 2:xtic(1) title columnheader(2), \
     '' using 3 title columnheader(3), \
     '' using 4 title columnheader(4)
set title fulltitle
plot datafile using 5:xtic(1) title columnheader(5), \
     '' using 6 title columnheader(6), \
     '' using 7 title columnheader(7)
unset multiplot
