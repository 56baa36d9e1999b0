# SPDX-License-Identifier: MIT
# The version is the project's VERSION above; the public header carries the
# same numbers as macros, so that an installed header tells a host which
# module it was written for without any generated file. A release bumps
# both; configuring refuses a header that disagrees.
file(STRINGS ${PROJECT_SOURCE_DIR}/include/tavrix/img_filter.h tavrix_version_lines
  REGEX "^#define TAVRIX_IMG_FILTER_VERSION_(MAJOR|MINOR|PATCH|STRING) ")
set(tavrix_header_version "")
foreach(part MAJOR MINOR PATCH)
  string(REGEX MATCH "TAVRIX_IMG_FILTER_VERSION_${part} ([0-9]+)" _ "${tavrix_version_lines}")
  list(APPEND tavrix_header_version "${CMAKE_MATCH_1}")
endforeach()
string(REGEX MATCH "TAVRIX_IMG_FILTER_VERSION_STRING \"([^\"]*)\"" _ "${tavrix_version_lines}")
list(JOIN tavrix_header_version "." tavrix_header_numbers)
if(NOT tavrix_header_numbers STREQUAL PROJECT_VERSION OR
   NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "include/tavrix/img_filter.h says version ${tavrix_header_numbers} "
                      "(\"${CMAKE_MATCH_1}\"), CMakeLists.txt says ${PROJECT_VERSION}")
endif()
