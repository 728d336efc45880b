# Man pages from the Markdown sources in docs/man (NAME.S.md -> NAME.S.gz)
# with pandoc; without pandoc they are left out, with a notice.
find_program(ZC_PANDOC pandoc)
if(NOT ZC_PANDOC)
  message(STATUS "pandoc not found: the man pages are not built (scripts/setup installs it)")
  return()
endif()
file(GLOB _zc_man_sources CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/man/*.md)
set(_zc_man_outputs "")
foreach(src ${_zc_man_sources})
  get_filename_component(page ${src} NAME_WLE)  # zudt.1
  string(REGEX MATCH "[0-9]$" section ${page})
  set(out ${PROJECT_BINARY_DIR}/man/${page}.gz)
  # gzip -n: no name or time stamp in the file, so the package is reproducible.
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${ZC_PANDOC} -s -t man -V "footer=zelkora-conn ${PROJECT_VERSION}"
            -V "header=zelkora-conn manual" -o ${PROJECT_BINARY_DIR}/man/${page} ${src}
    COMMAND gzip -n -9 -f ${PROJECT_BINARY_DIR}/man/${page}
    DEPENDS ${src} VERBATIM)
  list(APPEND _zc_man_outputs ${out})
  if(section STREQUAL "3")
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT dev)
  elseif(ZC_INSTALLED_TOOLS)
    install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  endif()
endforeach()
add_custom_target(man ALL DEPENDS ${_zc_man_outputs})
