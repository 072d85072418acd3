# mingw-w64-x86_64.cmake - cross build of the Windows console program with Debian's mingw-w64
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix thread model: std::thread and std::mutex need it (the win32 variant lacks them).
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

# Libraries and headers come from the target's sysroot, and from KWX_TARGET_PREFIX where the
# libraries built for the target (libbzip2, GoogleTest) are installed; programs from the host.
set(KWX_TARGET_PREFIX "" CACHE PATH "Prefix of the libraries built for the target")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KWX_TARGET_PREFIX)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${KWX_TARGET_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The C++ run-time, winpthread and every library linked into the executables.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
