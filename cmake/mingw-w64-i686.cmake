# Cross build for 32-bit Windows, run under wine's 32-bit loader (Debian's wine32, i386 multiarch).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ORVO_MINGW_PREFIX i686-w64-mingw32)
set(ORVO_WINE_LOADER /usr/lib/wine/wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64-common.cmake)

# Floating point in SSE2 registers as on x86-64: the x87 unit keeps excess precision between
# statements, so rates, shares and waits computed in float or double would round differently from
# the 64-bit program.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")
