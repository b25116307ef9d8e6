# Shared helpers for the per-folder CMakeLists.

# Warnings for our own code only; third-party headers come in as SYSTEM.
function(taveno_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  # GCC 12 at -O2 takes a std::optional read behind has_value() for a read of an unset value
  # (-Wmaybe-uninitialized), in our code and in libstdc++'s own headers alike; the debug build
  # keeps the warning, where it has no such false alarms.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_BUILD_TYPE STREQUAL "Release")
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
  if(TAVENO_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# taveno_library(<folder> <sources...>) makes the static library taveno_<folder>.
# Includes are rooted at src/, so code writes #include "core/app_error.hpp".
function(taveno_library folder)
  add_library(taveno_${folder} STATIC ${ARGN})
  target_include_directories(taveno_${folder} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  taveno_warnings(taveno_${folder})
endfunction()

# taveno_tests(<folder> <sources...>) makes one test executable per src folder.
# Every test case runs as its own process, so ctest can run them in parallel.
function(taveno_tests folder)
  add_executable(taveno_${folder}_tests ${ARGN})
  target_link_libraries(taveno_${folder}_tests PRIVATE taveno_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(taveno_${folder}_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  taveno_warnings(taveno_${folder}_tests)
  gtest_discover_tests(taveno_${folder}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${folder})
endfunction()

# taveno_window_tests(<target> <suite>...): the cases of these suites of <target> open real
# windows on a private display; several web views starting at once under a parallel run starve
# each other, so they take turns through the resource lock "display" (with the UI journeys).
# Runs in ctest after the discovery of <target>'s cases, which lists them in <target>_TESTS.
function(taveno_window_tests target)
  list(JOIN ARGN "|" suites)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_window_lock.cmake)
  file(WRITE ${script}
    "foreach(name IN LISTS ${target}_TESTS)\n"
    "  if(name MATCHES \"^(${suites})\\\\.\")\n"
    "    set_tests_properties(\"\${name}\" PROPERTIES RESOURCE_LOCK display)\n"
    "  endif()\n"
    "endforeach()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()
