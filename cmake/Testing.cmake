# Unit tests (GoogleTest) for code that needs no running server.
#
#   norvane_unit_test(dapi_parse SOURCES t.cpp ../x.cpp LIBRARIES pg_frontend)
enable_testing()
find_package(GTest REQUIRED)

function(norvane_unit_test name)
  cmake_parse_arguments(X "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(unit_${name} ${X_SOURCES})
  target_link_libraries(unit_${name} PRIVATE GTest::gtest GTest::gtest_main ${X_LIBRARIES})
  add_test(NAME ${name} COMMAND unit_${name} --gtest_brief=1)
endfunction()
