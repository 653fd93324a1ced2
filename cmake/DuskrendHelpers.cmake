# Warning flags for our own code only.
set(DUSKREND_WARNINGS -Wall -Wextra -Wshadow=local -Wno-unused-parameter -Wno-missing-field-initializers)

# Executables link with lld where it is installed: several times faster than the default linker
# on our debug-info-heavy test programs. Guest images link through their own commands.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld DUSKREND_HAVE_LLD)
if(DUSKREND_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# The runtime is linked with link-time optimisation: a draw runs through many small functions of
# several libraries, and the command processor then spends about 5 % less CPU a draw. Every
# object of an optimised GCC build carries GCC's intermediate code beside its machine code, which
# adds little to a compile: tests and tools link the machine code with lld as before, and only
# the runtime's link optimises across the libraries, with the default linker, which loads GCC's
# plugin (lld does not; gold misses libgcc's processor-feature table). DUSKREND_LTO=OFF links
# the runtime like every other program.
option(DUSKREND_LTO "Link the runtime with link-time optimisation (GCC, optimised builds)" ON)
set(DUSKREND_LTO_ACTIVE OFF)
# The archives' symbol indexes list the machine code's symbols only: binutils' index also lists
# what exists only in the intermediate code (inline functions), for which lld would take a member
# a second time. Without lld every program's link would optimise again: no LTO then.
find_program(DUSKREND_LLVM_AR NAMES llvm-ar-14 llvm-ar)
find_program(DUSKREND_LLVM_RANLIB NAMES llvm-ranlib-14 llvm-ranlib)
if(DUSKREND_LTO AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND DUSKREND_HAVE_LLD AND
   DUSKREND_LLVM_AR AND DUSKREND_LLVM_RANLIB)
  set(DUSKREND_LTO_ACTIVE ON)
  set(CMAKE_AR ${DUSKREND_LLVM_AR})
  set(CMAKE_RANLIB ${DUSKREND_LLVM_RANLIB})
  add_compile_options(
    "$<$<AND:$<COMPILE_LANGUAGE:CXX,C>,$<CONFIG:RelWithDebInfo,Release>>:-flto;-ffat-lto-objects>")
elseif(DUSKREND_LTO)
  message(STATUS "The runtime links without link-time optimisation (it needs GCC, lld and llvm-ar)")
endif()

# duskrend_link_optimised(target): links `target` with link-time optimisation where the build
# has it (see DUSKREND_LTO).
function(duskrend_link_optimised target)
  if(NOT DUSKREND_LTO_ACTIVE)
    return()
  endif()
  # GCC 12 warns again at the link of a small vector's move that the compile was told is
  # bounded (the pragma around it does not reach the link).
  target_link_options(${target} PRIVATE
    "$<$<CONFIG:RelWithDebInfo,Release>:-flto=auto;-fuse-ld=bfd;-Wno-stringop-overread>")
endfunction()

# Our code's RelWithDebInfo builds carry line tables only (-g1): stack traces, profiles and
# sanitizer reports keep their file and line, while full debug information with variable
# tracking costs about a third of a library file's compile time and most of the link input.
# Debug builds, or DUSKREND_FULL_DEBUG_INFO=ON, keep it for a debugger.
option(DUSKREND_FULL_DEBUG_INFO "Full debug information (-g) in RelWithDebInfo builds" OFF)
if(NOT DUSKREND_FULL_DEBUG_INFO)
  add_compile_options($<$<AND:$<COMPILE_LANGUAGE:CXX,C>,$<CONFIG:RelWithDebInfo>>:-g1>)
endif()

# duskrend_test_code([OPTIMIZE_FOR_DEBUG]): for a folder of test or benchmark code. Line tables
# only, in Debug builds too: test failures are read from the test output. OPTIMIZE_FOR_DEBUG
# (tests, not benchmarks) compiles the RelWithDebInfo programs of duskrend_test with -Og:
# GoogleTest's macro-heavy bodies then take about half the time of -O2, and the code under test
# that the tests spend their time in is the libraries', optimised as the build type says.
# Sanitizer programs that compile library files themselves keep the library's optimisation.
macro(duskrend_test_code)
  add_compile_options($<$<AND:$<COMPILE_LANGUAGE:CXX,C>,$<CONFIG:Debug,RelWithDebInfo>>:-g1>)
  # Only the runtime's link reads the intermediate code: test and benchmark objects (about half
  # of their bytes) go without it.
  if(DUSKREND_LTO_ACTIVE)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX,C>:-fno-lto>)
  endif()
  if("${ARGN}" STREQUAL "OPTIMIZE_FOR_DEBUG")
    set(DUSKREND_TEST_OPTIMIZE_FOR_DEBUG ON)
  elseif(NOT "${ARGN}" STREQUAL "")
    message(FATAL_ERROR "duskrend_test_code: unknown argument '${ARGN}'")
  endif()
endmacro()

# Test properties of the tests that map the caches' gigabyte guest arenas or run the whole
# program on lavapipe, which backs such arenas with host mappings whose failure it does not
# report: they take one lock, so that only one of them runs at a time while the small tests run
# beside it, and they are started first, so that their chain does not hold up the end of a run.
set(DUSKREND_GUEST_ARENA_TEST RESOURCE_LOCK duskrend_guest_arena COST 1000)

# _duskrend_sources(out GLOB|GLOB_RECURSE patterns dirs excludes): the files matching `patterns`
# in each of `dirs` (default: the current folder), re-globbed at build time, minus those matching
# any regex of `excludes`.
function(_duskrend_sources out mode patterns dirs excludes)
  if(NOT dirs)
    set(dirs ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(srcs)
  foreach(d ${dirs})
    list(TRANSFORM patterns PREPEND "${d}/" OUTPUT_VARIABLE globs)
    file(${mode} found CONFIGURE_DEPENDS ${globs})
    list(APPEND srcs ${found})
  endforeach()
  foreach(ex ${excludes})
    list(FILTER srcs EXCLUDE REGEX "${ex}")
  endforeach()
  set(${out} ${srcs} PARENT_SCOPE)
endfunction()

# duskrend_library(name [DIRS dir...] [LIBS lib...]): a static library of every
# .cpp/.c/.S below the given folders (default: the current folder).
function(duskrend_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;LIBS;EXCLUDE" ${ARGN})
  _duskrend_sources(srcs GLOB_RECURSE "*.cpp;*.c;*.S" "${ARG_DIRS}" "${ARG_EXCLUDE}")
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:CXX,C>:${DUSKREND_WARNINGS}> -fno-omit-frame-pointer)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# duskrend_test(name [DIRS dir...] [LIBS lib...] [LABELS l...] [PROPERTIES p v...]): one GoogleTest
# executable of every .cpp below the given folders (default: the current folder); PROPERTIES are
# further CTest properties of each of its tests.
function(duskrend_test name)
  cmake_parse_arguments(ARG "" "" "DIRS;LIBS;LABELS;EXCLUDE;PROPERTIES" ${ARGN})
  _duskrend_sources(srcs GLOB "*.cpp" "${ARG_DIRS}" "${ARG_EXCLUDE}")
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${DUSKREND_WARNINGS} -fno-omit-frame-pointer)
  if(DUSKREND_TEST_OPTIMIZE_FOR_DEBUG)
    target_compile_options(${name} PRIVATE
                           $<$<AND:$<COMPILE_LANGUAGE:CXX,C>,$<CONFIG:RelWithDebInfo>>:-Og>)
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  include(GoogleTest)
  # The discovered tests get PROPERTIES as one flat list: a second label would be read as the
  # name of the next property and shift every pair after it, so the labels come last.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${ARG_PROPERTIES}
                       LABELS "${ARG_LABELS}")
endfunction()

include(DuskrendLibFuzzer)
include(DuskrendTsan)

# duskrend_precompile_headers(target header...): precompiles the given system headers for the
# target's C++ files. Worth it only for headers that take several seconds to read (vulkan.hpp
# takes ~10 s) and that most of the target's files include; for GoogleTest and fmt, loading
# the precompiled header costs as much as it saves. In a batched build a batch reads each
# header once, and loading vulkan.hpp's 260 MB precompiled form (~7 s) costs about as much
# as reading it, so batched builds precompile nothing.
function(duskrend_precompile_headers target)
  if(DUSKREND_UNITY_BUILD)
    return()
  endif()
  set(headers)
  foreach(h ${ARGN})
    list(APPEND headers "$<$<COMPILE_LANGUAGE:CXX>:<${h}>>")
  endforeach()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()

# duskrend_build_alone(file...): these files of the current folder's targets stay out of the
# batches, each its own translation unit: they define file-local names that a neighbour also
# defines, or they must not see a neighbour's.
function(duskrend_build_alone)
  set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                              PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# duskrend_bench(name SOURCES... LIBS...): a Google Benchmark program (never a test).
function(duskrend_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${DUSKREND_WARNINGS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
endfunction()

# duskrend_add_subdirectories(): add_subdirectory() for every sub-folder of the current folder
# that has its own CMakeLists.txt, in name order. A macro so that the sub-folders see the
# caller's scope, as a plain add_subdirectory() would.
macro(duskrend_add_subdirectories)
  file(GLOB _duskrend_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _duskrend_children)
  foreach(_duskrend_child ${_duskrend_children})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_duskrend_child}/CMakeLists.txt)
      add_subdirectory(${_duskrend_child})
    endif()
  endforeach()
endmacro()
