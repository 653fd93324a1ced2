# ThreadSanitizer builds of our libraries: each library's files are compiled once with the
# sanitizer, and every sanitizer program that runs the library instrumented links those objects,
# whichever libraries it links instrumented or as they are beside it.

set(DUSKREND_TSAN_FLAGS -fsanitize=thread -fno-omit-frame-pointer
    # Boost.Asio's handler recycling uses fences the sanitizer does not model.
    -Wno-tsan)

# duskrend_tsan_objects(lib): the object library `lib`_tsan_objects, `lib`'s files compiled with
# ThreadSanitizer, its flags, its batches and its files' own properties; made by the first call.
# Use its objects as $<TARGET_OBJECTS:`lib`_tsan_objects>.
function(duskrend_tsan_objects lib)
  set(objects ${lib}_tsan_objects)
  if(TARGET ${objects})
    return()
  endif()
  get_target_property(sources ${lib} SOURCES)
  get_target_property(source_dir ${lib} SOURCE_DIR)
  set(compiled)
  foreach(src ${sources})
    if(src MATCHES "\\.(h|hpp|inc)$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE ${src})
      set(src ${source_dir}/${src})
    endif()
    list(APPEND compiled ${src})
  endforeach()
  add_library(${objects} OBJECT ${compiled})
  # Source properties belong to the library's folder; the batches must see them here.
  foreach(src ${compiled})
    foreach(property SKIP_UNITY_BUILD_INCLUSION OBJECT_DEPENDS COMPILE_OPTIONS
                     COMPILE_DEFINITIONS INCLUDE_DIRECTORIES)
      get_source_file_property(value ${src} DIRECTORY ${source_dir} ${property})
      if(value)
        set_source_files_properties(${src} TARGET_DIRECTORY ${objects}
                                    PROPERTIES ${property} "${value}")
      endif()
    endforeach()
  endforeach()
  # Generated headers and the library's own order-only steps come from its build.
  add_dependencies(${objects} ${lib})
  foreach(property INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS UNITY_BUILD
                   UNITY_BUILD_BATCH_SIZE)
    get_target_property(value ${lib} ${property})
    if(NOT value STREQUAL "value-NOTFOUND")
      set_target_properties(${objects} PROPERTIES ${property} "${value}")
    endif()
  endforeach()
  target_compile_options(${objects} PRIVATE ${DUSKREND_TSAN_FLAGS})
  # The include folders and definitions of what the library links; objects link nothing.
  get_target_property(links ${lib} LINK_LIBRARIES)
  if(links)
    duskrend_tsan_import_packages(${links})
    set_target_properties(${objects} PROPERTIES LINK_LIBRARIES "${links}")
  endif()
endfunction()

# duskrend_tsan_import_packages(item...): packages imported in a library's own folder are not
# seen in other folders: import those that `item`s name again here.
macro(duskrend_tsan_import_packages)
  foreach(_duskrend_item ${ARGN})
    if(_duskrend_item MATCHES "^PkgConfig::(.+)$" AND NOT TARGET ${_duskrend_item})
      pkg_check_modules(${CMAKE_MATCH_1} ${__pkg_config_arguments_${CMAKE_MATCH_1}})
    elseif(_duskrend_item MATCHES "^([A-Za-z0-9_]+)::" AND NOT TARGET ${_duskrend_item})
      find_package(${CMAKE_MATCH_1} REQUIRED)
    endif()
  endforeach()
endmacro()

# duskrend_tsan_copy_usage(copy lib): give the library `copy` what `lib` hands its users (include
# folders, definitions, options), so that a sanitizer copy builds its users as `lib` would.
function(duskrend_tsan_copy_usage copy lib)
  foreach(property INTERFACE_INCLUDE_DIRECTORIES INTERFACE_COMPILE_DEFINITIONS
                   INTERFACE_COMPILE_OPTIONS INTERFACE_SYSTEM_INCLUDE_DIRECTORIES)
    get_target_property(value ${lib} ${property})
    if(NOT value STREQUAL "value-NOTFOUND")
      set_target_properties(${copy} PROPERTIES ${property} "${value}")
    endif()
  endforeach()
endfunction()
