# The store's benchmark: deliveries against the disk's own fsync cycle, index load,
# password check. Run by hand: build/bin/kelvra_store_bench
add_executable(kelvra_store_bench ${CMAKE_CURRENT_LIST_DIR}/StoreBench.cpp)
target_link_libraries(kelvra_store_bench PRIVATE kelvra_store kelvra_admin benchmark::benchmark)
kelvra_warnings(kelvra_store_bench)
