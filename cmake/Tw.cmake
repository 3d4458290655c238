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
  # The test files are the heaviest units of an optimised tree and run nothing hot: compiled
  # with -Og they take a third less time, while the components they test keep the tree's -O2.
  if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
    target_compile_options(${name} PRIVATE -Og)
  endif()
  tw_paths(${name} TW_SOURCE_DIR "${CMAKE_SOURCE_DIR}")
  if(TARNWICK_TEST_LABELS)
    # The folder is left out of the tree's build; a program the tree runs is put back in, one it
    # never runs stays out and is not listed.
    set(runs FALSE)
    foreach(label ${A_LABELS})
      if(label IN_LIST TARNWICK_TEST_LABELS)
        set(runs TRUE)
      endif()
    endforeach()
    if(NOT runs)
      return()
    endif()
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL FALSE)
  endif()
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
  tw_paths(${name} TW_SOURCE_DIR "${CMAKE_SOURCE_DIR}")
endfunction()

# tw_paths(target NAME VALUE [NAME VALUE ...]): paths of the checkout or the tree that a test
# program needs at run time, as string macros of a header "tw_paths.h" of the target's own. On a
# compiler command line they would put the checkout's folder into the hash of every file of the
# target, and a clone elsewhere would find nothing in the shared compiler cache; in the header
# they reach only the files that include it. Values may hold generator expressions.
function(tw_paths target)
  get_property(dir TARGET ${target} PROPERTY TW_PATHS_DIR)
  if(NOT dir)
    set(dir ${CMAKE_CURRENT_BINARY_DIR}/${target}.paths)
    set_property(TARGET ${target} PROPERTY TW_PATHS_DIR ${dir})
    target_include_directories(${target} PRIVATE ${dir})
    # Written once the folder's list has given every path of the target.
    cmake_language(EVAL CODE "cmake_language(DEFER CALL tw_write_paths [[${target}]])")
  endif()
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args macro value)
    set_property(TARGET ${target} APPEND_STRING PROPERTY TW_PATHS_TEXT "#define ${macro} \"${value}\"\n")
  endwhile()
endfunction()

function(tw_write_paths target)
  get_property(dir TARGET ${target} PROPERTY TW_PATHS_DIR)
  get_property(text TARGET ${target} PROPERTY TW_PATHS_TEXT)
  file(GENERATE OUTPUT ${dir}/tw_paths.h
    CONTENT "// Made by the build: the paths this program finds at run time.\n#pragma once\n${text}")
endfunction()
