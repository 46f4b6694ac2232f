# The load client of bench/workers (POP3 RETR and SMTP senders in C++, one process each).
add_executable(kelvra_workers_client ${CMAKE_CURRENT_LIST_DIR}/WorkersClient.cpp)
kelvra_warnings(kelvra_workers_client)
