# The network core's benchmark: reactor dispatch rate and a loopback echo with 1,000
# and 10,000 concurrent connections (the echo server runs in a child process that
# stops by itself). Run by hand: build/bin/kelvra_net_bench
add_executable(kelvra_net_bench ${CMAKE_CURRENT_LIST_DIR}/NetBench.cpp)
target_link_libraries(kelvra_net_bench PRIVATE kelvra_net benchmark::benchmark)
kelvra_warnings(kelvra_net_bench)
