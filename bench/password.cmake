# The machine's own argon2id rate with 1, 4 and 8 threads (bench/logons reads it).
add_executable(kelvra_password_bench ${CMAKE_CURRENT_LIST_DIR}/PasswordBench.cpp)
target_link_libraries(kelvra_password_bench PRIVATE kelvra_admin benchmark::benchmark)
kelvra_warnings(kelvra_password_bench)
