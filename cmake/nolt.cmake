# One static library per source folder: every *.cpp of the folder except tests (*_test.cpp),
# program entry points (*_main.cpp) and the helpers named after TESTING. Those helpers (clients,
# encoders for fixtures) form nolt_<name>_testing, which only tests and benchmarks link, so that
# the program never carries them. The folder's tests become one GoogleTest executable.
function(nolt_package name)
  cmake_parse_arguments(P "" "" "DEPS;TEST_DEPS;TESTING" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "(_test|_main)\\.cpp$")
  list(TRANSFORM P_TESTING PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
  if(P_TESTING)
    list(REMOVE_ITEM srcs ${P_TESTING})
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  add_library(nolt_${name} STATIC ${srcs} ${P_UNPARSED_ARGUMENTS})
  target_include_directories(nolt_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(nolt_${name} PUBLIC ${P_DEPS})
  if(NOT NOLT_TESTS)
    return()
  endif()
  set(own_testing)
  if(P_TESTING)
    add_library(nolt_${name}_testing STATIC ${P_TESTING})
    target_link_libraries(nolt_${name}_testing PUBLIC nolt_${name})
    set(own_testing nolt_${name}_testing)
  endif()
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE nolt_${name} ${own_testing} nolt_testing ${P_TEST_DEPS} GTest::gmock
                          GTest::gtest_main)
    gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

# Files held inside the executable: every file under ROOT becomes a symbol through one `.incbin`
# each, and a generated table {path, data, size} sorted by path is reachable as
# `nolt::embedded::<NAME>()` (declared in base/embedded.h with NOLT_EMBEDDED_TREE). The table is
# regenerated at build time, so files produced by the build itself (DEPENDS) can be embedded.
function(nolt_embed target)
  cmake_parse_arguments(E "" "NAME;ROOT" "DEPENDS" ${ARGN})
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${E_ROOT}/*)
  set(out_s ${CMAKE_CURRENT_BINARY_DIR}/embedded_${E_NAME}.S)
  set(out_cpp ${CMAKE_CURRENT_BINARY_DIR}/embedded_${E_NAME}.cpp)
  add_custom_command(
    OUTPUT ${out_s} ${out_cpp}
    COMMAND ${CMAKE_COMMAND} -DROOT=${E_ROOT} -DNAME=${E_NAME} -DOUT_S=${out_s} -DOUT_CPP=${out_cpp}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${files} ${E_DEPENDS} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${E_NAME}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out_s} ${out_cpp})
endfunction()
