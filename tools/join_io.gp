# Node reads of the spatial join against the index nested loop (one window query per
# object of the smaller set), through one page cache, per build method: one panel per
# data set. Usage: gnuplot -e "csv='join.csv'; png='join_io.png'" join_io.gp
# The CSV columns: dataset,method,cache_blocks (3),pairs,join_io_a,join_io_b,join_io (7),nested_loop_io (8).
set terminal pngcairo size 1350,460 font ",10" noenhanced
set output png
set datafile separator ","
set multiplot layout 1,3 title "Node reads of a join with 20,000 objects: synchronized traversal against the index nested loop (1024-byte blocks)"
set grid ytics
set logscale y
pos(c) = c == 0 ? 0 : c == 10 ? 1 : c == 250 ? 2 : c == 1000 ? 3 : NaN
set xrange [-0.3:3.3]
set xtics ("0" 0, "10" 1, "250" 2, "1000" 3)
set xlabel "page cache size (blocks)"
set key top right box opaque font ",9" spacing 0.9
set yrange [1000:3e6]
datasets = "uniform gaussian clustered"
methods = "insert str hilbert"
mtitle(m) = m eq "insert" ? "insertion" : m eq "str" ? "STR" : "Hilbert"
rows(d, m) = sprintf("< awk -F, '$1 == \"%s\" && $2 == \"%s\"' '%s'", d, m, csv)
do for [d = 1:3] {
  set title word(datasets, d)
  set ylabel (d == 1 ? "node reads (blocks, log scale)" : "")
  plot for [m = 1:3] rows(word(datasets, d), word(methods, m)) \
         using (pos($3)):7 with linespoints lw 2 pt 7 ps 1.0 lc m title "join, " . mtitle(word(methods, m)), \
       for [m = 1:3] rows(word(datasets, d), word(methods, m)) \
         using (pos($3)):8 with linespoints lw 2 pt 4 ps 1.0 dt 2 lc m title "nested loop, " . mtitle(word(methods, m))
}
unset multiplot
