# zc_layer(NAME DEPS...): one static library per source directory, built from
# every .cpp in it and in its subdirectory for the target system (win/ on
# Windows, posix/ elsewhere), with src/ and include/ on the include path.
function(zc_layer name)
  if(WIN32)
    set(_system win)
  else()
    set(_system posix)
  endif()
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/${_system}/*.cpp)
  add_library(zc_${name} STATIC ${_srcs})
  target_include_directories(zc_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/include)
  target_compile_definitions(zc_${name} PUBLIC ZELKORACONN_BUILDING)
  target_link_libraries(zc_${name} PUBLIC ${ARGN} Threads::Threads)
endfunction()
