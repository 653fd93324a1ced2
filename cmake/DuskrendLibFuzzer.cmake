# duskrend_libfuzzer(name TEST test SOURCES file... [HEADERS file...] [FLAGS flag...] [NO_UBSAN]
#                    [LINK lib...] [LIBS target...] [TARGET_DEPENDS target...] [ARGS arg...]
#                    [CORPUS seed_dir...] [LABELS label...] [ENVIRONMENT var=value...]
#                    [TIMEOUT seconds]): the libFuzzer program `name`,
# built by clang-14 from the files with AddressSanitizer and UBSan (NO_UBSAN: without UBSan; any
# finding ends the run), and its CTest run `test`, bounded by ARGS (seed, runs, time). Without
# clang-14 (the install script brings it) the build says so and has neither.
#
# LIBS: the program links these library targets as the project's compiler built them, with
# clang's libFuzzer runtime; its own files then get coverage but no sanitizer (the libraries have
# none). CORPUS: each run starts from a fresh corpus folder, then reads the seed folders.
#
# Every source is compiled once per set of flags and shared by all the programs that list it: the
# objects are made at the end of the configure step, when every program is known. Sources of one
# library that the same programs use are compiled in batches, as the library's own build batches
# them. Headers are followed through the compiler's dependency files; HEADERS is kept for callers.
#
# Every object gets the flags in _DUSKREND_LIBFUZZER_COMMON (the device layer's Vulkan-Hpp
# settings, the newer headers, clang 14's std::source_location stand-in); FLAGS beyond those give
# the program's files a set of objects of their own.
set(_DUSKREND_LIBFUZZER_DEFINES -DFMT_SHARED -DBOOST_ALL_NO_LIB
    -DVULKAN_HPP_DISPATCH_LOADER_DYNAMIC=1 -DVULKAN_HPP_NO_EXCEPTIONS
    -DVULKAN_HPP_NO_STRUCT_CONSTRUCTORS)
set(_DUSKREND_LIBFUZZER_SOURCE_LOCATION ${CMAKE_SOURCE_DIR}/tests/support/source_location_clang14.h)
set(_DUSKREND_LIBFUZZER_BATCH_SIZE 16)

function(duskrend_libfuzzer name)
  cmake_parse_arguments(ARG "NO_UBSAN" "TEST;TIMEOUT"
                        "SOURCES;HEADERS;FLAGS;LINK;LIBS;TARGET_DEPENDS;ARGS;CORPUS;LABELS;ENVIRONMENT"
                        ${ARGN})
  find_program(DUSKREND_CLANGXX_14 clang++-14)
  if(NOT DUSKREND_CLANGXX_14)
    message(WARNING "clang++-14 not found (scripts/install-deps.sh installs it): ${ARG_TEST} "
                    "is not built")
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()

  # The flags every object has anyway leave the set's key.
  set(flags)
  list(LENGTH ARG_FLAGS n)
  set(i 0)
  while(i LESS n)
    list(GET ARG_FLAGS ${i} f)
    math(EXPR j "${i} + 1")
    set(next "")
    if(j LESS n)
      list(GET ARG_FLAGS ${j} next)
    endif()
    if(f IN_LIST _DUSKREND_LIBFUZZER_DEFINES)
      math(EXPR i "${i} + 1")
    elseif(f STREQUAL "-isystem" AND next STREQUAL "${DUSKREND_NEW_HEADERS}")
      math(EXPR i "${i} + 2")
    elseif(f STREQUAL "-include" AND next MATCHES "/source_location_clang14\\.h$")
      math(EXPR i "${i} + 2")
    else()
      list(APPEND flags "${f}")
      math(EXPR i "${i} + 1")
    endif()
  endwhile()
  set(set_key asan_ubsan)
  if(ARG_LIBS)
    set(set_key coverage)
  elseif(ARG_NO_UBSAN)
    set(set_key asan)
  endif()
  if(flags)
    string(SHA1 flags_hash "${flags}")
    string(SUBSTRING ${flags_hash} 0 8 flags_hash)
    string(APPEND set_key _${flags_hash})
  endif()
  set(sanitizers fuzzer-no-link,address,undefined)
  if(ARG_LIBS)
    set(sanitizers fuzzer-no-link)
  elseif(ARG_NO_UBSAN)
    set(sanitizers fuzzer-no-link,address)
  endif()
  set_property(GLOBAL PROPERTY _DUSKREND_LIBFUZZER_SET_FLAGS_${set_key} "${flags}")
  set_property(GLOBAL PROPERTY _DUSKREND_LIBFUZZER_SET_SANITIZERS_${set_key} ${sanitizers})

  set(sources)
  foreach(src ${ARG_SOURCES})
    get_filename_component(src ${src} ABSOLUTE)
    list(APPEND sources ${src})
    # Files the caller keeps out of batches stay out of them here too.
    get_source_file_property(alone ${src} SKIP_UNITY_BUILD_INCLUSION)
    if(alone)
      set_property(GLOBAL APPEND PROPERTY _DUSKREND_LIBFUZZER_ALONE ${src})
    endif()
  endforeach()
  set(program ${CMAKE_CURRENT_BINARY_DIR}/${name}_clang)
  set_property(GLOBAL APPEND PROPERTY _DUSKREND_LIBFUZZER_PROGRAMS ${name})
  set_property(GLOBAL PROPERTY _DUSKREND_LIBFUZZER_${name}_SET ${set_key})
  set_property(GLOBAL PROPERTY _DUSKREND_LIBFUZZER_${name}_SOURCES "${sources}")
  set_property(GLOBAL PROPERTY _DUSKREND_LIBFUZZER_${name}_PROGRAM ${program})
  set_property(GLOBAL PROPERTY _DUSKREND_LIBFUZZER_${name}_LINK "${ARG_LINK}")
  set_property(GLOBAL PROPERTY _DUSKREND_LIBFUZZER_${name}_TARGET_DEPENDS "${ARG_TARGET_DEPENDS}")
  set_property(GLOBAL PROPERTY _DUSKREND_LIBFUZZER_${name}_LIBS "${ARG_LIBS}")
  set_property(GLOBAL PROPERTY _DUSKREND_LIBFUZZER_${name}_DIR ${CMAKE_CURRENT_BINARY_DIR})

  # The target exists now, so that the caller can add to it; its program is made with the others.
  add_custom_target(${name} ALL)
  get_property(deferred GLOBAL PROPERTY _DUSKREND_LIBFUZZER_DEFERRED)
  if(NOT deferred)
    set_property(GLOBAL PROPERTY _DUSKREND_LIBFUZZER_DEFERRED ON)
    cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _duskrend_libfuzzer_programs)
  endif()

  if(ARG_CORPUS)
    set(corpus ${CMAKE_CURRENT_BINARY_DIR}/${name}_corpus)
    add_test(NAME ${ARG_TEST}
             COMMAND sh -c "rm -rf \"$1\" && mkdir \"$1\" && shift && exec \"$@\"" fuzz ${corpus}
                     ${program} ${ARG_ARGS} -print_final_stats=1 ${corpus} ${ARG_CORPUS})
  else()
    add_test(NAME ${ARG_TEST} COMMAND ${program} ${ARG_ARGS} -print_final_stats=1)
  endif()
  set(labels ${ARG_LABELS} asan fuzz)
  if(ARG_LIBS)
    set(labels ${ARG_LABELS} fuzz)
  endif()
  set_tests_properties(${ARG_TEST} PROPERTIES LABELS "${labels}"
                       TIMEOUT ${ARG_TIMEOUT} WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  # A bounded run takes its whole time budget: started first, it does not hold up the end.
  if(ARG_ARGS MATCHES "-max_total_time=([0-9]+)")
    set_tests_properties(${ARG_TEST} PROPERTIES COST ${CMAKE_MATCH_1})
  endif()
  if(ARG_ENVIRONMENT)
    set_tests_properties(${ARG_TEST} PROPERTIES ENVIRONMENT "${ARG_ENVIRONMENT}")
  endif()
endfunction()

# _duskrend_static_libraries(out dir): every static library defined at or below `dir`.
function(_duskrend_static_libraries out dir)
  set(found)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    _duskrend_static_libraries(sub_found ${sub})
    list(APPEND found ${sub_found})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# Run at the end of the top folder: the objects of every set, each made once, and the programs.
function(_duskrend_libfuzzer_programs)
  find_program(DUSKREND_CCACHE ccache)
  get_property(programs GLOBAL PROPERTY _DUSKREND_LIBFUZZER_PROGRAMS)
  get_property(alone GLOBAL PROPERTY _DUSKREND_LIBFUZZER_ALONE)

  # Each file's home: the first library that builds it. Files of one library may share a batch
  # when the library batches them itself.
  _duskrend_static_libraries(libraries ${CMAKE_SOURCE_DIR})
  foreach(lib ${libraries})
    get_target_property(unity ${lib} UNITY_BUILD)
    get_target_property(lib_dir ${lib} SOURCE_DIR)
    get_target_property(lib_sources ${lib} SOURCES)
    foreach(src ${lib_sources})
      if(NOT src MATCHES "\\.cpp$")
        continue()
      endif()
      get_filename_component(src ${src} ABSOLUTE BASE_DIR ${lib_dir})
      get_property(home GLOBAL PROPERTY _DUSKREND_LIBFUZZER_HOME_${src})
      if(home)
        continue()
      endif()
      get_source_file_property(skip ${src} TARGET_DIRECTORY ${lib} SKIP_UNITY_BUILD_INCLUSION)
      if(skip OR NOT unity OR NOT DUSKREND_UNITY_BUILD OR src IN_LIST alone)
        set_property(GLOBAL PROPERTY _DUSKREND_LIBFUZZER_HOME_${src} NONE)
      else()
        set_property(GLOBAL PROPERTY _DUSKREND_LIBFUZZER_HOME_${src} ${lib})
      endif()
    endforeach()
  endforeach()

  # The users of each file in each set.
  set(sets)
  foreach(p ${programs})
    get_property(set_key GLOBAL PROPERTY _DUSKREND_LIBFUZZER_${p}_SET)
    get_property(sources GLOBAL PROPERTY _DUSKREND_LIBFUZZER_${p}_SOURCES)
    list(APPEND sets ${set_key})
    foreach(src ${sources})
      set_property(GLOBAL APPEND PROPERTY _DUSKREND_LIBFUZZER_${set_key}_FILES ${src})
      set_property(GLOBAL APPEND PROPERTY _DUSKREND_LIBFUZZER_USERS_${set_key}_${src} ${p})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES sets)

  foreach(set_key ${sets})
    get_property(flags GLOBAL PROPERTY _DUSKREND_LIBFUZZER_SET_FLAGS_${set_key})
    get_property(files GLOBAL PROPERTY _DUSKREND_LIBFUZZER_${set_key}_FILES)
    list(REMOVE_DUPLICATES files)
    get_property(sanitizers GLOBAL PROPERTY _DUSKREND_LIBFUZZER_SET_SANITIZERS_${set_key})
    set(out_dir ${CMAKE_BINARY_DIR}/libfuzzer/${set_key})
    # Group the files by home library and users; a group is compiled in batches.
    set(groups)
    foreach(src ${files})
      get_property(home GLOBAL PROPERTY _DUSKREND_LIBFUZZER_HOME_${src})
      get_property(users GLOBAL PROPERTY _DUSKREND_LIBFUZZER_USERS_${set_key}_${src})
      list(REMOVE_DUPLICATES users)
      if(home AND NOT home STREQUAL "NONE")
        string(SHA1 group "${home};${users}")
        string(SUBSTRING ${group} 0 10 group)
        set(group ${home}_${group})
      else()
        file(RELATIVE_PATH group ${CMAKE_SOURCE_DIR} ${src})
        string(MAKE_C_IDENTIFIER ${group} group)
      endif()
      list(APPEND groups ${group})
      set_property(GLOBAL APPEND PROPERTY _DUSKREND_LIBFUZZER_GROUP_${set_key}_${group} ${src})
      set_property(GLOBAL PROPERTY _DUSKREND_LIBFUZZER_GROUP_USERS_${set_key}_${group} "${users}")
    endforeach()
    list(REMOVE_DUPLICATES groups)
    foreach(group ${groups})
      get_property(group_files GLOBAL PROPERTY _DUSKREND_LIBFUZZER_GROUP_${set_key}_${group})
      get_property(users GLOBAL PROPERTY _DUSKREND_LIBFUZZER_GROUP_USERS_${set_key}_${group})
      list(LENGTH group_files count)
      set(units)
      if(count EQUAL 1)
        set(units ${group_files})
      else()
        # Batches of even size, none above the limit.
        math(EXPR batches "(${count} + ${_DUSKREND_LIBFUZZER_BATCH_SIZE} - 1) / ${_DUSKREND_LIBFUZZER_BATCH_SIZE}")
        math(EXPR batch_size "(${count} + ${batches} - 1) / ${batches}")
        set(batch 0)
        set(in_batch 0)
        set(batch_text "")
        foreach(src ${group_files})
          string(APPEND batch_text "#include \"${src}\"\n")
          math(EXPR in_batch "${in_batch} + 1")
          if(in_batch EQUAL batch_size)
            file(CONFIGURE OUTPUT ${out_dir}/batches/${group}_${batch}.cpp CONTENT "${batch_text}")
            list(APPEND units ${out_dir}/batches/${group}_${batch}.cpp)
            math(EXPR batch "${batch} + 1")
            set(in_batch 0)
            set(batch_text "")
          endif()
        endforeach()
        if(in_batch GREATER 0)
          file(CONFIGURE OUTPUT ${out_dir}/batches/${group}_${batch}.cpp CONTENT "${batch_text}")
          list(APPEND units ${out_dir}/batches/${group}_${batch}.cpp)
        endif()
      endif()
      foreach(unit ${units})
        if(unit MATCHES "^${out_dir}/batches/")
          file(RELATIVE_PATH rel ${out_dir} ${unit})
        else()
          file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${unit})
        endif()
        set(obj ${out_dir}/${rel}.o)
        get_filename_component(obj_dir ${obj} DIRECTORY)
        file(MAKE_DIRECTORY ${obj_dir})
        add_custom_command(OUTPUT ${obj}
          COMMAND ${DUSKREND_CCACHE} ${DUSKREND_CLANGXX_14} -std=c++20 -O1 -gline-tables-only
                  -fno-omit-frame-pointer -fsanitize=${sanitizers} -fno-sanitize-recover=all
                  ${_DUSKREND_LIBFUZZER_DEFINES} ${flags} -I${CMAKE_SOURCE_DIR}
                  -isystem ${DUSKREND_NEW_HEADERS} -include ${_DUSKREND_LIBFUZZER_SOURCE_LOCATION}
                  -MD -MF ${obj}.d -c ${unit} -o ${obj}
          DEPENDS ${unit}
          DEPFILE ${obj}.d
          COMMENT "Compiling ${rel} for the libFuzzer programs (${set_key})"
          VERBATIM)
        foreach(p ${users})
          set_property(GLOBAL APPEND PROPERTY _DUSKREND_LIBFUZZER_${p}_OBJECTS ${obj})
        endforeach()
      endforeach()
    endforeach()
  endforeach()

  foreach(p ${programs})
    get_property(program GLOBAL PROPERTY _DUSKREND_LIBFUZZER_${p}_PROGRAM)
    get_property(objects GLOBAL PROPERTY _DUSKREND_LIBFUZZER_${p}_OBJECTS)
    get_property(link GLOBAL PROPERTY _DUSKREND_LIBFUZZER_${p}_LINK)
    get_property(target_depends GLOBAL PROPERTY _DUSKREND_LIBFUZZER_${p}_TARGET_DEPENDS)
    get_property(set_key GLOBAL PROPERTY _DUSKREND_LIBFUZZER_${p}_SET)
    get_property(sanitizers GLOBAL PROPERTY _DUSKREND_LIBFUZZER_SET_SANITIZERS_${set_key})
    get_property(libs GLOBAL PROPERTY _DUSKREND_LIBFUZZER_${p}_LIBS)
    if(libs)
      # Linked as the project's programs are, beside the libraries and clang's libFuzzer runtime.
      get_property(dir GLOBAL PROPERTY _DUSKREND_LIBFUZZER_${p}_DIR)
      if(NOT DUSKREND_LIBFUZZER_RUNTIME)
        execute_process(COMMAND ${DUSKREND_CLANGXX_14} --print-runtime-dir
                        OUTPUT_VARIABLE runtime_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
        set(DUSKREND_LIBFUZZER_RUNTIME ${runtime_dir}/libclang_rt.fuzzer-x86_64.a CACHE FILEPATH
            "clang's libFuzzer runtime")
      endif()
      set_source_files_properties(${objects} PROPERTIES EXTERNAL_OBJECT ON GENERATED ON)
      add_executable(${p}_program ${objects})
      set_target_properties(${p}_program PROPERTIES LINKER_LANGUAGE CXX OUTPUT_NAME ${p}_clang
                            RUNTIME_OUTPUT_DIRECTORY ${dir})
      target_link_libraries(${p}_program PRIVATE ${libs} ${DUSKREND_LIBFUZZER_RUNTIME} ${link}
                            Threads::Threads ${CMAKE_DL_LIBS})
      if(target_depends)
        add_dependencies(${p}_program ${target_depends})
      endif()
    else()
      string(REPLACE "fuzzer-no-link" "fuzzer" link_sanitizers "${sanitizers}")
      set(lld)
      if(DUSKREND_HAVE_LLD)
        set(lld -fuse-ld=lld)
      endif()
      add_custom_command(OUTPUT ${program}
        COMMAND ${DUSKREND_CLANGXX_14} -fsanitize=${link_sanitizers} ${lld} ${objects} ${link}
                -o ${program}
        DEPENDS ${objects} ${target_depends}
        COMMENT "Linking the ${p} libFuzzer program"
        VERBATIM)
      add_custom_target(${p}_program DEPENDS ${program})
    endif()
    add_dependencies(${p} ${p}_program)
  endforeach()
endfunction()
