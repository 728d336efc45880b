# Installation: header, shared library with SONAME, pkg-config file and CMake package.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS zelkoraconn EXPORT zelkoraconnTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(ZC_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zelkoraconn)
install(EXPORT zelkoraconnTargets NAMESPACE zelkoraconn:: DESTINATION ${ZC_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zelkoraconnConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zelkoraconnConfig.cmake INSTALL_DESTINATION ${ZC_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zelkoraconnConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zelkoraconnConfig.cmake
  ${PROJECT_BINARY_DIR}/zelkoraconnConfigVersion.cmake DESTINATION ${ZC_CMAKE_DIR})

# The .pc file locates its prefix from its own directory, so a tree installed
# with `cmake --install --prefix DIR` works wherever it lands.
file(RELATIVE_PATH ZC_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" ZC_PC_TO_PREFIX "${ZC_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/zelkoraconn.pc.in ${PROJECT_BINARY_DIR}/zelkoraconn.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zelkoraconn.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
