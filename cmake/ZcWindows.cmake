# Windows build settings (MinGW-w64 cross build); included by the top level.

# Windows 7 API level: WSAPoll, the condition variables of winpthread.
add_compile_definitions(_WIN32_WINNT=0x0601 WINVER=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX)
# MinGW's own C99 printf family: the system's msvcrt knows no %zu or %lld.
add_compile_definitions(__USE_MINGW_ANSI_STDIO=1 ZC_PRINTF_STYLE=gnu_printf)

# Debian's Boost headers serve the cross build, but adding /usr/include would
# put glibc's headers in front of MinGW's: a directory holding only a link to
# the boost tree is on the include path instead.
set(ZC_BOOST_ROOT /usr/include/boost CACHE PATH "Boost header tree used by the Windows build")
set(_zc_boost_dir ${CMAKE_BINARY_DIR}/boost-headers)
if(NOT EXISTS ${_zc_boost_dir}/boost/version.hpp)
  file(MAKE_DIRECTORY ${_zc_boost_dir})
  file(CREATE_LINK ${ZC_BOOST_ROOT} ${_zc_boost_dir}/boost SYMBOLIC)
endif()
if(NOT EXISTS ${_zc_boost_dir}/boost/version.hpp)
  message(FATAL_ERROR "Boost headers not found at ${ZC_BOOST_ROOT}")
endif()

# Boost.System and Boost.Asio header-only, linked with Winsock.
add_library(zc_boost_headers INTERFACE)
target_include_directories(zc_boost_headers SYSTEM INTERFACE ${_zc_boost_dir})
target_compile_definitions(zc_boost_headers INTERFACE
  BOOST_ERROR_CODE_HEADER_ONLY BOOST_SYSTEM_NO_LIB BOOST_DATE_TIME_NO_LIB BOOST_ALL_NO_LIB)
target_link_libraries(zc_boost_headers INTERFACE ws2_32 mswsock)
add_library(Boost::system ALIAS zc_boost_headers)
add_library(Boost::headers ALIAS zc_boost_headers)
add_library(Boost::boost ALIAS zc_boost_headers)
set(Boost_FOUND TRUE)

# GoogleTest from Debian's sources, built with the cross compiler.
set(ZC_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources for the Windows build")

# The DLL beside the programs and tests, where Windows (and Wine) look first.
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
