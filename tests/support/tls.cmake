# qv_test_tls: a test CA made by openssl and a scripted loopback HTTPS server
# (Node.js), for every test that talks HTTPS.
add_library(qv_test_tls STATIC ${CMAKE_CURRENT_LIST_DIR}/tls_server.cpp)
target_include_directories(qv_test_tls PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(qv_test_tls PUBLIC qv_base)
target_compile_definitions(qv_test_tls PRIVATE QV_TEST_SUPPORT_DIR="${CMAKE_CURRENT_LIST_DIR}")
