# Average I/O cost per query against the page cache size, one line per workload.
# Usage: gnuplot -e "csv='results.csv'; png='io_vs_cache.png'; plot_title='...'" io_vs_cache.gp
# The CSV has the header workload,cache_blocks,queries,average_cost.
if (!exists("plot_title")) plot_title = "Average I/O per query"
set terminal pngcairo size 900,560 font ",11" noenhanced
set output png
set datafile separator ","
set title plot_title
set xlabel "page cache size (blocks of 1024 bytes)"
set ylabel "average I/O per query (blocks)"
set key top right box opaque
set grid ytics
set yrange [0:*]
# Cache sizes are spread evenly: 0 has no place on a log scale and 1000 would crush the rest.
pos(c) = c == 0 ? 0 : c == 10 ? 1 : c == 50 ? 2 : c == 250 ? 3 : c == 1000 ? 4 : NaN
set xrange [-0.3:4.3]
set xtics ("0" 0, "10" 1, "50" 2, "250" 3, "1000" 4)
names = "window influence range point"
labels = "'window: best-first 20 earliest changes' 'influence: 10-NN, then best-first influence' 'range: window query' 'point: best-first 20 nearest'"
plot for [i=1:words(names)] "< grep '^".word(names, i).",' '".csv."'" \
     using (pos($2)):4 with linespoints lw 2 pt 7 ps 1.2 title word(labels, i)
