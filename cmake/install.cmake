# SPDX-License-Identifier: MIT
include(CMakePackageConfigHelpers)

install(TARGETS ${tavrix_modules} EXPORT tavrix_img_filter_targets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES include/tavrix/img_filter.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tavrix)
install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(tavrix_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tavrix_img_filter)
install(EXPORT tavrix_img_filter_targets NAMESPACE tavrix::
  DESTINATION ${tavrix_cmake_dir})
configure_package_config_file(cmake/tavrix_img_filterConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/tavrix_img_filterConfig.cmake
  INSTALL_DESTINATION ${tavrix_cmake_dir}
  PATH_VARS CMAKE_INSTALL_LIBDIR)
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/tavrix_img_filterConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tavrix_img_filterConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/tavrix_img_filterConfigVersion.cmake
  DESTINATION ${tavrix_cmake_dir})

# From LIBDIR/pkgconfig back to the prefix ("../.." for lib, "../../.." for
# lib/x86_64-linux-gnu); an absolute LIBDIR stays absolute.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  message(FATAL_ERROR "an absolute CMAKE_INSTALL_LIBDIR would make the pkg-config file "
                      "point at one prefix only; give it relative to the prefix")
endif()
file(RELATIVE_PATH TAVRIX_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" TAVRIX_PC_TO_PREFIX "${TAVRIX_PC_TO_PREFIX}")
configure_file(cmake/tavrix_img_filter.pc.in
  ${CMAKE_CURRENT_BINARY_DIR}/tavrix_img_filter.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tavrix_img_filter.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
