# The POP3 load client of bench/peers (RETR rates, LIST times, a good client's session
# times, NOOP pipeliners), the same binary against kelvrad and against Dovecot.
add_executable(kelvra_pop3_client ${CMAKE_CURRENT_LIST_DIR}/Pop3Client.cpp)
kelvra_warnings(kelvra_pop3_client)
