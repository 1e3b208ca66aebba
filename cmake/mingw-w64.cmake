# Cross-building for 64-bit Windows with Debian's MinGW-w64 toolchain.
#
# VP_WINDOWS_DEPS names the folder that scripts/windows-deps.sh fills with the
# libraries Debian ships no MinGW build of (OpenSSL, RE2, GoogleTest) and the
# Boost header link; `make windows` passes it. Programs built here run on this
# machine through Wine (scripts/wine-run.sh), which CMake uses for build-time
# generators and CTest for the test programs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

# The posix thread model: GCC 12's std::thread and std::mutex need it.
set(VP_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VP_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VP_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VP_MINGW_TRIPLE}-windres)

if(NOT VP_WINDOWS_DEPS AND DEFINED ENV{VP_WINDOWS_DEPS})
  set(VP_WINDOWS_DEPS "$ENV{VP_WINDOWS_DEPS}")
endif()
if(NOT VP_WINDOWS_DEPS)
  message(FATAL_ERROR "VP_WINDOWS_DEPS is not set: run `make windows`, or pass "
                      "-DVP_WINDOWS_DEPS=$(scripts/windows-deps.sh)")
endif()
# try_compile projects read this file again and need the same folder.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VP_WINDOWS_DEPS)

# Only the MinGW sysroot, the cross-built libraries and the Boost link are
# searched for headers, libraries and packages; programs (Perl, pkg-config)
# come from the build machine.
set(CMAKE_FIND_ROOT_PATH "${VP_WINDOWS_DEPS}" "/usr/${VP_MINGW_TRIPLE}" "${VP_WINDOWS_DEPS}/boost")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static libraries only: the programs must need no DLL beside them (otherwise
# FindZLIB would take MinGW's libz.dll.a).
set(ZLIB_USE_STATIC_LIBS ON)
set(OPENSSL_USE_STATIC_LIBS ON)
set(OPENSSL_ROOT_DIR "${VP_WINDOWS_DEPS}")
# pkg-config (RE2) reads only the cross-built libraries' descriptions.
set(ENV{PKG_CONFIG_LIBDIR} "${VP_WINDOWS_DEPS}/lib/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Wine keeps its prefix (its C: drive and registry) in the build folder.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh;${CMAKE_BINARY_DIR}/wine")
