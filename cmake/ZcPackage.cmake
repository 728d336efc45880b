# Debian packages with CPack (cpack -G DEB in a build tree):
#   libzelkoraconn0     the shared library
#   libzelkoraconn-dev  header, link, pkg-config file, CMake package, zelkoraconn(3), examples
#   zelkora-tools       zelkora-cloud, zelkora-host, zudt, zelkora-probe, zelkora-echo, their
#                       man pages and the development cloud's example accounts
# The runtime packages the tools link (libudt, boost system, libsodium) are
# looked up with dpkg-query from the libraries this build found, so the
# dependencies name what the build machine's Debian calls them.
if(WIN32)
  return()
endif()

set(CPACK_PACKAGE_NAME zelkora-conn)
set(CPACK_PACKAGE_VENDOR "zelkora-conn developers")
set(CPACK_PACKAGE_CONTACT "zelkora-conn developers <zelkora-conn@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "Peer-to-peer access to remote machines registered with a cloud")
set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL lib dev tools)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
# A shlibs file for the library package, so that programs built against it depend on it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)

# The Debian package holding the library file `lib` (resolved through its
# links), or empty when dpkg does not know it.
function(zc_deb_package_of lib out)
  set(${out} "" PARENT_SCOPE)
  if(NOT lib OR NOT EXISTS "${lib}")
    return()
  endif()
  file(REAL_PATH "${lib}" real)
  foreach(candidate "${real}" "${lib}")
    execute_process(COMMAND dpkg-query -S "${candidate}" OUTPUT_VARIABLE owner
      ERROR_QUIET RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(rc EQUAL 0 AND owner MATCHES "^([^:,]+)")
      set(${out} "${CMAKE_MATCH_1}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
endfunction()

set(_zc_lib_depends "libc6, libstdc++6, libgcc-s1")
find_library(_zc_sodium_lib NAMES sodium)
zc_deb_package_of("${_zc_sodium_lib}" _zc_sodium_pkg)
if(_zc_sodium_pkg)
  string(APPEND _zc_lib_depends ", ${_zc_sodium_pkg}")
endif()
# The port-mapping clients' libraries, when the build has them.
foreach(_zc_map_lib IN ITEMS ZC_NATPMP_LIB ZC_MINIUPNPC_LIB)
  if(ZC_PORT_MAPPING_CLIENTS AND ${_zc_map_lib})
    zc_deb_package_of("${${_zc_map_lib}}" _zc_map_pkg)
    if(_zc_map_pkg)
      string(APPEND _zc_lib_depends ", ${_zc_map_pkg}")
    endif()
  endif()
endforeach()
set(_zc_exact "${PROJECT_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")

set(CPACK_DEBIAN_LIB_PACKAGE_NAME libzelkoraconn${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_LIB_PACKAGE_DEPENDS "${_zc_lib_depends}")
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${PROJECT_BINARY_DIR}/debian-lib/triggers)
set(CPACK_DEBIAN_LIB_DESCRIPTION "zelkora-conn shared library
Logs a user in to a cloud, punches a direct UDP path between machines with
its own reliable UDP transport, falls back to a TCP transfer server, and
tunnels remote-desktop TCP connections over whichever path works.")
# ldconfig runs when the library comes and goes.
file(WRITE ${PROJECT_BINARY_DIR}/debian-lib/triggers "activate-noawait ldconfig\n")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libzelkoraconn-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libzelkoraconn${PROJECT_VERSION_MAJOR} (= ${_zc_exact})")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_DESCRIPTION "zelkora-conn development files
The C header, the link to the shared library, the pkg-config file, the CMake
package, the zelkoraconn(3) manual page and three example programs.")

set(_zc_tools_depends "libzelkoraconn${PROJECT_VERSION_MAJOR} (= ${_zc_exact}), ${_zc_lib_depends}")
if(TARGET zelkora-cloud)
  zc_deb_package_of("${UDT_LIBRARY}" _zc_udt_pkg)
  if(NOT _zc_udt_pkg)
    set(_zc_udt_pkg libudt0)
  endif()
  string(APPEND _zc_tools_depends ", ${_zc_udt_pkg}")
  find_library(_zc_boost_system_lib NAMES boost_system)
  zc_deb_package_of("${_zc_boost_system_lib}" _zc_boost_pkg)
  if(_zc_boost_pkg)
    string(APPEND _zc_tools_depends ", ${_zc_boost_pkg}")
  endif()
endif()
set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zelkora-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "${_zc_tools_depends}")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "zelkora-conn tools and development cloud
zelkora-host (a sample host program), zelkora-cloud (a development cloud with
example accounts), zudt (netcat over the reliable UDP transport), and the
desktop stand-ins zelkora-echo and zelkora-probe.")

include(CPack)
