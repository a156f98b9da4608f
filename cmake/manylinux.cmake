# Builds the extension modules for manylinux wheels (scripts/manylinux-wheels.sh):
# Debian 12's GCC 12, or its aarch64 cross compiler, against a sysroot of
# Debian 11's C library (glibc 2.31), with the C++ runtime linked in, so
# that a module asks the system for nothing but old symbol versions of the C
# library and GCC's unwinder (libgcc_s), which every manylinux system has.
# The script sets, in the environment (which CMake's own test projects
# inherit too):
#   QUORIN_MANYLINUX_TRIPLE   x86_64-linux-gnu or aarch64-linux-gnu
#   QUORIN_MANYLINUX_SYSROOT  the sysroot
set(_triple "$ENV{QUORIN_MANYLINUX_TRIPLE}")
set(_sysroot "$ENV{QUORIN_MANYLINUX_SYSROOT}")
if(NOT _triple OR NOT IS_DIRECTORY "${_sysroot}/usr/include")
  message(FATAL_ERROR "QUORIN_MANYLINUX_TRIPLE and QUORIN_MANYLINUX_SYSROOT are set "
                      "by scripts/manylinux-wheels.sh")
endif()

set(CMAKE_SYSTEM_NAME Linux)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR "${_triple}")
set(CMAKE_CXX_COMPILER "${_triple}-g++-12")
set(CMAKE_SYSROOT "${_sysroot}")
set(CMAKE_LIBRARY_ARCHITECTURE "${_triple}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The headers: the compiler's own (C++ and its intrinsics), then the
# sysroot's. Not the cross compiler's target directory
# (/usr/aarch64-linux-gnu/include, Debian 12's C library), which it would
# otherwise search before the sysroot.
execute_process(
  COMMAND "${CMAKE_CXX_COMPILER}" --sysroot=${_sysroot} -x c++ -E -v /dev/null
  OUTPUT_QUIET ERROR_VARIABLE _search RESULT_VARIABLE _failed)
execute_process(
  COMMAND "${CMAKE_CXX_COMPILER}" -print-file-name=include
  OUTPUT_VARIABLE _compiler_include OUTPUT_STRIP_TRAILING_WHITESPACE)
if(_failed OR NOT _search MATCHES "search starts here:\n(.*)\nEnd of search list")
  message(FATAL_ERROR "cannot list the include directories of ${CMAKE_CXX_COMPILER}")
endif()
string(REGEX REPLACE "\n" ";" _directories "${CMAKE_MATCH_1}")
set(_include_flags "-nostdinc")
foreach(_directory IN LISTS _directories)
  string(STRIP "${_directory}" _directory)
  get_filename_component(_real "${_directory}" REALPATH)
  if(_real MATCHES "/c\\+\\+/" OR _real STREQUAL _compiler_include
     OR _real MATCHES "^${_sysroot}/")
    string(APPEND _include_flags " -isystem ${_directory}")
  endif()
endforeach()
set(CMAKE_CXX_FLAGS_INIT "${_include_flags}")

# The libraries and start files: the sysroot's first (-B, -L), since the
# driver would otherwise take the build machine's C library from its own
# directories. The C++ runtime is linked in; libgcc_s is not, as GCC 12's
# static unwinder finds a frame's tables with _dl_find_object (glibc 2.35).
# Unused sections go, and with them references that no kept code makes
# (std::random_device's arc4random, glibc 2.36, among the runtime's
# string instances).
set(_link_flags "-B${_sysroot}/usr/lib/${_triple}/ -L${_sysroot}/usr/lib/${_triple}")
string(APPEND _link_flags " -L${_sysroot}/lib/${_triple} -static-libstdc++ -Wl,--gc-sections")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${_link_flags}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${_link_flags}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${_link_flags}")

# What the C++ runtime asks of a newer C library than the sysroot's, given
# to every target of the project (cmake/manylinux-runtime.cmake).
set(CMAKE_PROJECT_quorin_core_native_INCLUDE "${CMAKE_CURRENT_LIST_DIR}/manylinux-runtime.cmake")
