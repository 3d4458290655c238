# tw_library(name SOURCES ... DEPS ...): a component library rooted at src/ for includes.
function(tw_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT A_SOURCES)
    return()  # a component folder whose sources have not been written yet
  endif()
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${A_DEPS})
endfunction()

# tw_test(name SOURCES ... DEPS ... LABELS ... [LOCK name]): a GoogleTest program whose cases
# ctest lists one by one, each carrying the labels (unit, integration, netns, ui, core). Cases of
# programs that name the same LOCK never run at the same time.
function(tw_test name)
  cmake_parse_arguments(A "" "TIMEOUT;LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set(lock)
  if(A_LOCK)
    set(lock RESOURCE_LOCK ${A_LOCK})
  endif()
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE TW_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             TW_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # Parameterised cases keep their index in the name instead of their printed value: ctest's
  # cost file splits names at white space, and a printed struct shows addresses that change
  # from run to run.
  # The cases are listed when ctest starts, by running the program: a sanitizer build of a large
  # program on a loaded machine took longer than the default 5 s to start, and ctest failed the
  # whole run on it. The limit only catches a program that hangs.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
    NO_PRETTY_VALUES NO_PRETTY_TYPES
    PROPERTIES LABELS "${A_LABELS}" TIMEOUT ${A_TIMEOUT} ${lock})
endfunction()

# tw_bench(name SOURCES ... DEPS ...): a Google Benchmark program, built but not run by ctest.
function(tw_bench name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark benchmark::benchmark_main)
  target_compile_definitions(${name} PRIVATE TW_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                                             TW_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()
