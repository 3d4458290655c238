# The page's files as a table inside the program.
#
# tw_assets(<target> NAMESPACE <ns> FUNCTION <name> DIR <folder>
#           [AFTER <target> ...] [DEPENDS <file> ...])
#
# Makes the static library <target> defining `tw::host::AssetTable <ns>::<name>()` (host/assets.h)
# with every file under <folder>: its path relative to the folder, its MIME type and its bytes
# (built in with the assembler's .incbin). The folder is read at build time, on every build, so
# files added, removed or changed there reach the table without a new configure; the generated
# source is rewritten only when the list or a file's content changed. AFTER names targets that
# make the folder, DEPENDS files whose change should rescan it.

set(TW_ASSET_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/asset_table.cmake)

function(tw_assets target)
  cmake_parse_arguments(A "" "NAMESPACE;FUNCTION;DIR" "AFTER;DEPENDS" ${ARGN})
  if(NOT A_NAMESPACE OR NOT A_FUNCTION OR NOT A_DIR)
    message(FATAL_ERROR "tw_assets(${target}): NAMESPACE, FUNCTION and DIR are required")
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_table.cpp)
  add_custom_target(${target}_scan
    COMMAND ${CMAKE_COMMAND} -DDIR=${A_DIR} -DOUT=${out} -DNS=${A_NAMESPACE}
            -DFN=${A_FUNCTION} -DSYM=${target} -P ${TW_ASSET_SCRIPT}
    BYPRODUCTS ${out}
    DEPENDS ${A_DEPENDS} ${TW_ASSET_SCRIPT}
    COMMENT "Таблица файлов страницы ${target}"
    VERBATIM)
  foreach(t ${A_AFTER})
    add_dependencies(${target}_scan ${t})
  endforeach()
  add_library(${target} STATIC ${out})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR}/src)
  add_dependencies(${target} ${target}_scan)
endfunction()
