# Requests per second, p99 latency and CPU per request against connections, api and nginx,
# from the summary.dat that bench/http/summarise.py writes.
#   gnuplot -e "data='summary.dat'; out='performance.png'" bench/http/plot.gp
if (!exists("data")) data = 'bench/out/http-latest/summary.dat'
if (!exists("out")) out = 'docs/performance.png'

set terminal pngcairo size 1500,480 font "DejaVu Sans,10"
set output out
set multiplot layout 1,3 title "GET /v1/health, server pinned to one core, wrk -t1 on the other (medians)"

set logscale x 2
set xlabel "connections"
set xtics ("1" 1, "4" 4, "16" 16, "64" 64, "256" 256, "1024" 1024)
set xrange [0.7:1500]
set grid
set key top left
set style line 1 lc rgb "#1f77b4" lw 2 pt 7 ps 1.2
set style line 2 lc rgb "#d62728" lw 2 pt 5 ps 1.2

set title "requests per second"
set ylabel "req/s"
set yrange [0:*]
set format y "%.0s%c"
plot data using 1:2 with linespoints ls 1 title "api", \
     data using 1:3 with linespoints ls 2 title "nginx"

set title "p99 latency"
set ylabel "ms"
set logscale y 10
set yrange [*:*]
set format y "%g"
plot data using 1:4 with linespoints ls 1 title "api", \
     data using 1:5 with linespoints ls 2 title "nginx"

# The fair comparison: the server core's busy time per answered request.
set title "server CPU per request"
set key top right
set ylabel "µs"
unset logscale y
set yrange [0:*]
set format y "%g"
plot data using 1:6 with linespoints ls 1 title "api", \
     data using 1:7 with linespoints ls 2 title "nginx"

unset multiplot
