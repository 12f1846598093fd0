# Fails when the newest entry of debian/changelog names another version than
# project(VERSION): the package, the manual pages and the tools must agree.
#   cmake -DVERSION=<x.y.z> -DCHANGELOG=<path> -P check_changelog_version.cmake
file(STRINGS "${CHANGELOG}" first LIMIT_COUNT 1)
if(NOT first MATCHES "^[a-z0-9][a-z0-9.+-]* \\(([^) ]+)\\) ")
  message(FATAL_ERROR "${CHANGELOG}: the first line is not a changelog entry: '${first}'")
endif()
set(entry "${CMAKE_MATCH_1}")
# A Debian revision (-1) and an epoch (1:) belong to the package only.
string(REGEX REPLACE "-[^-]*$" "" upstream "${entry}")
string(REGEX REPLACE "^[0-9]+:" "" upstream "${upstream}")
if(NOT upstream STREQUAL VERSION)
  message(FATAL_ERROR "${CHANGELOG} is at ${entry}, CMakeLists.txt at ${VERSION}: give both the same version")
endif()
message(STATUS "debian/changelog and CMakeLists.txt agree on ${VERSION}")
