# What the 64-bit and the 32-bit Windows cross builds share. The including file names the target
# first: ORVO_MINGW_PREFIX (the compiler triple), CMAKE_SYSTEM_PROCESSOR and ORVO_WINE_LOADER (the
# wine loader that runs its programs). Debian's mingw-w64, posix thread model (std::thread and
# std::mutex work). The runtime is linked statically, so each .exe runs without any DLL beside it.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${ORVO_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORVO_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ORVO_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ORVO_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# libgcc, libstdc++ and winpthread linked in.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Test programs and build-time tools run under wine (Debian puts its loaders in /usr/lib/wine,
# not on the PATH).
set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVO_WINE_LOADER})
