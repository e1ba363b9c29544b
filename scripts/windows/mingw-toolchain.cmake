# CMake toolchain for the Windows (x86_64) cross build with Debian's MinGW-w64 compilers, posix
# thread model (std::thread and std::mutex need it), as the build root has them. Used by scripts/windows/deps.sh for the
# dependencies, and by the program's own Windows build:
#   cmake -G Ninja -DCMAKE_TOOLCHAIN_FILE=scripts/windows/mingw-toolchain.cmake ...
# Libraries, headers and CMake packages are looked for only in the dependency prefix
# ($MIVO_WIN_DEPS, /opt/mivo-win-deps if unset) and in MinGW's own sysroot; programs (host tools
# such as protoc, moc, qsb) only on the build machine.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(MIVO_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MIVO_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MIVO_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${MIVO_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${MIVO_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${MIVO_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")
set(CMAKE_NM ${MIVO_MINGW_TRIPLE}-gcc-nm-posix CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${MIVO_MINGW_TRIPLE}-objdump CACHE FILEPATH "")
set(CMAKE_STRIP ${MIVO_MINGW_TRIPLE}-strip CACHE FILEPATH "")
set(CMAKE_DLLTOOL ${MIVO_MINGW_TRIPLE}-dlltool CACHE FILEPATH "")

# The prefix comes from the environment so that try_compile projects, which read this file again
# without the cache, see the same one.
if(DEFINED ENV{MIVO_WIN_DEPS} AND NOT "$ENV{MIVO_WIN_DEPS}" STREQUAL "")
    set(MIVO_WIN_DEPS "$ENV{MIVO_WIN_DEPS}")
elseif(NOT DEFINED MIVO_WIN_DEPS)
    set(MIVO_WIN_DEPS /opt/mivo-win-deps)
endif()

list(APPEND CMAKE_FIND_ROOT_PATH "${MIVO_WIN_DEPS}" /usr/${MIVO_MINGW_TRIPLE})
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
