# Header-only packages from Debian 13 unpacked by scripts/install-deps.sh (into the folder
# DUSKREND_HEADERS_DIR names in the environment, as for the script, else build-deps).
if(DEFINED ENV{DUSKREND_HEADERS_DIR} AND NOT "$ENV{DUSKREND_HEADERS_DIR}" STREQUAL "")
  set(_duskrend_default_headers "$ENV{DUSKREND_HEADERS_DIR}")
else()
  set(_duskrend_default_headers "${CMAKE_SOURCE_DIR}/build-deps")
endif()
set(DUSKREND_HEADERS_DIR "${_duskrend_default_headers}" CACHE PATH
    "Unpacked Debian 13 header packages")
set(DUSKREND_NEW_HEADERS "${DUSKREND_HEADERS_DIR}/usr/include")
if(NOT EXISTS "${DUSKREND_NEW_HEADERS}/vulkan/vulkan.hpp")
  message(FATAL_ERROR "Missing ${DUSKREND_NEW_HEADERS}: run scripts/install-deps.sh first")
endif()

# Vulkan 1.4 headers, Vulkan-Hpp, VMA and SPIR-V headers, ahead of the system's own.
add_library(duskrend_new_headers INTERFACE)
target_include_directories(duskrend_new_headers SYSTEM BEFORE INTERFACE "${DUSKREND_NEW_HEADERS}")

find_package(fmt REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(zydis REQUIRED)

# FFmpeg for the movie player: demuxing, decoding, NV12 scaling and 16-bit resampling.
find_package(PkgConfig REQUIRED)
pkg_check_modules(FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale libswresample)
find_program(FFMPEG_PROGRAM ffmpeg)
# Our libraries call FFmpeg through forwarders that load it at the first call
# (core/libraries/videodec/ffmpeg_forwarders.cpp): its libraries' shared-object names, and its headers
# without the libraries.
set(DUSKREND_FFMPEG_SONAMES)
foreach(lib ${FFMPEG_LINK_LIBRARIES})
  get_filename_component(real ${lib} REALPATH)
  get_filename_component(name ${real} NAME)
  string(REGEX MATCH "^lib[^.]+\\.so\\.[0-9]+" soname ${name})
  list(APPEND DUSKREND_FFMPEG_SONAMES ${soname})
endforeach()
add_library(duskrend_ffmpeg_headers INTERFACE)
target_include_directories(duskrend_ffmpeg_headers INTERFACE ${FFMPEG_INCLUDE_DIRS})
target_compile_options(duskrend_ffmpeg_headers INTERFACE ${FFMPEG_CFLAGS_OTHER})
