# The web interface. Its build (Vite, then the flag pictures, then the script budget check) runs
# whenever a file of frontend/ changes, and writes the page into TW_PAGE_DIR; TW_PAGE_STAMP is
# touched when a build has finished, so the window host's asset table depends on it.
include_guard(GLOBAL)

find_program(TW_NPM npm REQUIRED)

set(TW_FRONTEND_DIR ${CMAKE_SOURCE_DIR}/frontend)
set(TW_PAGE_DIR ${CMAKE_BINARY_DIR}/frontend/dist)
set(TW_PAGE_STAMP ${CMAKE_BINARY_DIR}/frontend/page.stamp)

# Every file of frontend/ but the installed packages and a build made there by hand; globbing
# only below the other entries keeps CMake out of node_modules.
file(GLOB tw_frontend_entries LIST_DIRECTORIES true ${TW_FRONTEND_DIR}/*)
set(tw_frontend_sources "")
foreach(entry ${tw_frontend_entries})
  get_filename_component(name ${entry} NAME)
  if(name STREQUAL "node_modules" OR name STREQUAL "dist")
    continue()
  endif()
  if(IS_DIRECTORY ${entry})
    file(GLOB_RECURSE files CONFIGURE_DEPENDS ${entry}/*)
    list(APPEND tw_frontend_sources ${files})
  else()
    list(APPEND tw_frontend_sources ${entry})
  endif()
endforeach()

# npm rewrites node_modules/.package-lock.json on each install, so a changed lock installs again;
# the script leaves an install that is newer than the lock alone, which another tree of the same
# checkout has made.
set(tw_npm_installed ${TW_FRONTEND_DIR}/node_modules/.package-lock.json)
add_custom_command(OUTPUT ${tw_npm_installed}
  COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/npm-ci.sh
  WORKING_DIRECTORY ${TW_FRONTEND_DIR}
  DEPENDS ${TW_FRONTEND_DIR}/package-lock.json
  COMMENT "Устанавливаем пакеты страницы"
  VERBATIM)

add_custom_command(OUTPUT ${TW_PAGE_STAMP}
  COMMAND ${CMAKE_COMMAND} -E env TW_DIST=${TW_PAGE_DIR}
          TW_FLAG_CACHE=${CMAKE_BINARY_DIR}/frontend/flag-cache
          ${TW_NPM} run --silent build
  COMMAND ${CMAKE_COMMAND} -E touch ${TW_PAGE_STAMP}
  WORKING_DIRECTORY ${TW_FRONTEND_DIR}
  DEPENDS ${tw_frontend_sources} ${tw_npm_installed}
  COMMENT "Собираем страницу"
  VERBATIM)

add_custom_target(tw_frontend ALL DEPENDS ${TW_PAGE_STAMP})
