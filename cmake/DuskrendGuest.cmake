# duskrend_guest_image(<target> SOURCES <files...> [VERSION n] [CAPABILITIES n] [SDK_VERSION n]
#                      [DEFAULT_LIBRARY lib] [LIBRARIES sym=lib...] [FUNCTIONS sym...]
#                      [COMPILE_OPTIONS flag...]
#                      [MODULES name=module-target...] [DEFERRED_MODULES name=module-target...]
#                      [OUTPUT path])
#
# duskrend_guest_module(<target> SOURCES <files...>) compiles and links a linked module for
# MODULES/DEFERRED_MODULES (modules are linked after the program, in the order listed, the
# MODULES first); its default-visibility symbols are its exports, `module_start` its
# initialiser.
#
# Compiles C/assembly guest sources freestanding into an x86-64 shared object with the host
# compiler and packs it into a boot image with duskrend-pack. The image is
# ${CMAKE_CURRENT_BINARY_DIR}/<target>.bin unless OUTPUT names another path; it is built as
# part of `all` by the custom target <target>. The image and ELF paths are available as the
# target properties DUSKREND_GUEST_IMAGE and DUSKREND_GUEST_ELF, and as the variables
# <target>_IMAGE and <target>_ELF in the caller's scope.

# Guest code runs in the game's world, not ours: no sanitizers, no stack protector, no libc,
# and 4 KiB-separated segments because page protections are per segment.
# samples/include holds orbis_guest.h, the imports and helpers the guest C programs share.
set(DUSKREND_GUEST_CFLAGS -O2 -g -ffreestanding -fPIC -fno-stack-protector -fno-builtin -fvisibility=hidden
    -I${CMAKE_CURRENT_LIST_DIR}/../samples/include)
set(DUSKREND_GUEST_MODULE_LDFLAGS
    -nostdlib -shared -Wl,-z,max-page-size=4096 -Wl,-z,separate-code
    -Wl,--hash-style=gnu -Wl,--build-id=none)
set(DUSKREND_GUEST_LDFLAGS ${DUSKREND_GUEST_MODULE_LDFLAGS} -Wl,-e,_start)

# Compiles the SOURCES (with the extra COMPILE_OPTIONS) and links them into `elf` with the link
# flags in the variable named by `ldflags`.
function(_duskrend_guest_link target elf ldflags)
  cmake_parse_arguments(ARG "" "" "SOURCES;COMPILE_OPTIONS" ${ARGN})
  set(objects)
  foreach(src ${ARG_SOURCES})
    get_filename_component(abs "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    get_filename_component(name "${src}" NAME)
    set(obj "${CMAKE_CURRENT_BINARY_DIR}/${target}.guest/${name}.o")
    add_custom_command(
      OUTPUT "${obj}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_CURRENT_BINARY_DIR}/${target}.guest"
      COMMAND ${CMAKE_C_COMPILER} ${DUSKREND_GUEST_CFLAGS} ${ARG_COMPILE_OPTIONS} -MD -MF "${obj}.d" -c "${abs}" -o "${obj}"
      DEPENDS "${abs}"
      DEPFILE "${obj}.d"
      COMMENT "Compiling guest source ${name} for ${target}"
      VERBATIM)
    list(APPEND objects "${obj}")
  endforeach()
  add_custom_command(
    OUTPUT "${elf}"
    COMMAND ${CMAKE_C_COMPILER} ${${ldflags}} -o "${elf}" ${objects}
    DEPENDS ${objects}
    COMMENT "Linking guest program ${target}"
    VERBATIM)
endfunction()

function(duskrend_guest_module target)
  cmake_parse_arguments(ARG "" "" "SOURCES" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "duskrend_guest_module(${target}): SOURCES is required")
  endif()
  set(elf "${CMAKE_CURRENT_BINARY_DIR}/${target}.so")
  _duskrend_guest_link(${target} "${elf}" DUSKREND_GUEST_MODULE_LDFLAGS SOURCES ${ARG_SOURCES})
  add_custom_target(${target} DEPENDS "${elf}")
  set_target_properties(${target} PROPERTIES DUSKREND_GUEST_ELF "${elf}")
endfunction()

function(duskrend_guest_image target)
  cmake_parse_arguments(ARG "" "VERSION;CAPABILITIES;SDK_VERSION;DEFAULT_LIBRARY;OUTPUT"
                        "SOURCES;LIBRARIES;FUNCTIONS;COMPILE_OPTIONS;MODULES;DEFERRED_MODULES" ${ARGN})
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "duskrend_guest_image(${target}): SOURCES is required")
  endif()
  set(elf "${CMAKE_CURRENT_BINARY_DIR}/${target}.so")
  if(ARG_OUTPUT)
    set(image "${ARG_OUTPUT}")
  else()
    set(image "${CMAKE_CURRENT_BINARY_DIR}/${target}.bin")
  endif()
  _duskrend_guest_link(${target} "${elf}" DUSKREND_GUEST_LDFLAGS SOURCES ${ARG_SOURCES}
                       COMPILE_OPTIONS ${ARG_COMPILE_OPTIONS})

  set(pack_args)
  set(module_files)
  if(ARG_VERSION)
    list(APPEND pack_args --version ${ARG_VERSION})
  endif()
  if(DEFINED ARG_CAPABILITIES)
    list(APPEND pack_args --capabilities ${ARG_CAPABILITIES})
  endif()
  if(ARG_SDK_VERSION)
    list(APPEND pack_args --sdk-version ${ARG_SDK_VERSION})
  endif()
  if(ARG_DEFAULT_LIBRARY)
    list(APPEND pack_args --default-library ${ARG_DEFAULT_LIBRARY})
  endif()
  foreach(mapping ${ARG_LIBRARIES})
    list(APPEND pack_args --library ${mapping})
  endforeach()
  foreach(fn ${ARG_FUNCTIONS})
    list(APPEND pack_args --function ${fn})
  endforeach()
  foreach(kind MODULES DEFERRED_MODULES)
    foreach(mapping ${ARG_${kind}})
      string(FIND "${mapping}" "=" equals)
      string(SUBSTRING "${mapping}" 0 ${equals} module_name)
      math(EXPR after "${equals} + 1")
      string(SUBSTRING "${mapping}" ${after} -1 module_target)
      set(module_elf "${CMAKE_CURRENT_BINARY_DIR}/${module_target}.so")
      if(kind STREQUAL "MODULES")
        list(APPEND pack_args --module "${module_name}=${module_elf}")
      else()
        list(APPEND pack_args --deferred-module "${module_name}=${module_elf}")
      endif()
      list(APPEND module_files "${module_elf}")
    endforeach()
  endforeach()

  add_custom_command(
    OUTPUT "${image}"
    COMMAND duskrend-pack "${elf}" "${image}" ${pack_args}
    DEPENDS "${elf}" ${module_files} duskrend-pack
    COMMENT "Packing guest image ${image}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${image}")
  set_target_properties(${target} PROPERTIES DUSKREND_GUEST_IMAGE "${image}" DUSKREND_GUEST_ELF "${elf}")
  set(${target}_IMAGE "${image}" PARENT_SCOPE)
  set(${target}_ELF "${elf}" PARENT_SCOPE)
endfunction()

# duskrend_frame_guest_image(<target> <duskrend_guest_image arguments...>)
# A guest that draws whole frames through GnmDriver and VideoOut (orbis_frame_guest.h): the
# sample and the game-frame benchmark. Adds the version and the imports those guests share.
function(duskrend_frame_guest_image target)
  duskrend_guest_image(${target} ${ARGN} VERSION 7
                       DEFAULT_LIBRARY libSceGnmDriver
                       LIBRARIES sceKernelAllocateDirectMemory=libkernel
                                 sceKernelMapDirectMemory=libkernel
                                 sceKernelCreateEqueue=libkernel sceKernelWaitEqueue=libkernel
                                 sceVideoOutOpen=libSceVideoOut
                                 sceVideoOutSetBufferAttribute=libSceVideoOut
                                 sceVideoOutRegisterBuffers=libSceVideoOut
                                 sceVideoOutAddFlipEvent=libSceVideoOut
                                 sceVideoOutGetEventData=libSceVideoOut
                                 sceVideoOutGetEventId=libSceVideoOut)
  set(${target}_IMAGE "${${target}_IMAGE}" PARENT_SCOPE)
  set(${target}_ELF "${${target}_ELF}" PARENT_SCOPE)
endfunction()
