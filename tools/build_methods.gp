# Average I/O per query against the page cache size for trees built by insertion, STR
# packing and Hilbert packing: window queries in the top row, 20-NN queries below, one
# column per data set. Usage: gnuplot -e "csv='build_methods.csv'; png='build_methods.png'" build_methods.gp
# The CSV columns: dataset,method,...,workload (10),cache_blocks (11),queries,average_cost (13).
set terminal pngcairo size 1350,760 font ",10" noenhanced
set output png
set datafile separator ","
set multiplot layout 2,3 title "Average I/O per query by build method (1024-byte blocks)"
set grid ytics
set yrange [0:*]
pos(c) = c == 0 ? 0 : c == 10 ? 1 : c == 50 ? 2 : c == 250 ? 3 : c == 1000 ? 4 : NaN
set xrange [-0.3:4.3]
set xtics ("0" 0, "10" 1, "50" 2, "250" 3, "1000" 4)
set key top right box opaque
datasets = "uniform gaussian clustered"
workloads = "window knn"
wtitle(w) = w eq "window" ? "window queries" : "20 nearest neighbours"
methods = "insert str hilbert"
mtitle(m) = m eq "insert" ? "insertion" : m eq "str" ? "STR packing" : "Hilbert packing"
rows(d, m, w) = sprintf("< awk -F, '$1 == \"%s\" && $2 == \"%s\" && $10 == \"%s\"' '%s'", d, m, w, csv)
do for [w = 1:2] {
  do for [d = 1:3] {
    set title word(datasets, d) . ": " . wtitle(word(workloads, w))
    set xlabel (w == 2 ? "page cache size (blocks)" : "")
    set ylabel (d == 1 ? "average I/O per query (blocks)" : "")
    plot for [m = 1:3] rows(word(datasets, d), word(methods, m), word(workloads, w)) \
         using (pos($11)):13 with linespoints lw 2 pt 7 ps 1.0 title mtitle(word(methods, m))
  }
}
unset multiplot
