# Installation: header, shared library with SONAME, pkg-config file and CMake
# package; the tools with the development cloud's example accounts; the man
# pages. Components: lib (the shared library), dev (header, link, pkg-config,
# CMake package, section 3, examples), tools (the programs, section 1).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS zelkoraconn EXPORT zelkoraconnTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT lib NAMELINK_COMPONENT dev
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT lib
  PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

set(ZC_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/zelkoraconn)
install(EXPORT zelkoraconnTargets NAMESPACE zelkoraconn:: DESTINATION ${ZC_CMAKE_DIR}
  COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/zelkoraconnConfig.cmake.in
  ${PROJECT_BINARY_DIR}/zelkoraconnConfig.cmake INSTALL_DESTINATION ${ZC_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/zelkoraconnConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/zelkoraconnConfig.cmake
  ${PROJECT_BINARY_DIR}/zelkoraconnConfigVersion.cmake DESTINATION ${ZC_CMAKE_DIR} COMPONENT dev)

# The .pc file locates its prefix from its own directory, so a tree installed
# with `cmake --install --prefix DIR` works wherever it lands.
file(RELATIVE_PATH ZC_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" ZC_PC_TO_PREFIX "${ZC_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/zelkoraconn.pc.in ${PROJECT_BINARY_DIR}/zelkoraconn.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/zelkoraconn.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT dev)
install(FILES examples/common.h examples/list_machines.c examples/server_agent.c
  examples/open_desktop.c
  DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT dev)

# The tools. zelkora-host finds the library beside its own prefix, so that a
# tree installed with `cmake --install --prefix DIR` runs where it lands.
set(ZC_INSTALLED_TOOLS "")
foreach(tool zelkora-cloud zelkora-host zudt zelkora-probe zelkora-echo)
  if(TARGET ${tool})
    list(APPEND ZC_INSTALLED_TOOLS ${tool})
  endif()
endforeach()
if(ZC_INSTALLED_TOOLS)
  if(TARGET zelkora-host AND NOT WIN32)
    set_target_properties(zelkora-host PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  endif()
  install(TARGETS ${ZC_INSTALLED_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()
if(TARGET zelkora-cloud)
  # The accounts file names its logo relative to itself: the two stay together.
  install(FILES tools/zelkora-cloud/example-accounts.ini tools/zelkora-cloud/example-logo.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/zelkora-tools COMPONENT tools)
endif()

include(ZcMan)
