# Cross toolchain: Debian's MinGW-w64 for 64-bit Windows, posix thread model
# (the win32 model has no std::thread or std::mutex), run under Wine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ZC_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ZC_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZC_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${ZC_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${ZC_MINGW_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${ZC_MINGW_TRIPLE}-ranlib CACHE FILEPATH "")

set(CMAKE_FIND_ROOT_PATH /usr/${ZC_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread go into every binary, so the DLL and the
# programs import system DLLs only.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

find_program(ZC_WINE NAMES wine wine64)
if(ZC_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ZC_WINE})
endif()
