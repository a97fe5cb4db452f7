# Which sources belong to which module. Plain file operations, so a test can run them in script
# mode (cmake -P) against a fixture tree.

# Re-check the globs on every build, so a new file is seen; script mode knows no build.
if(CMAKE_SCRIPT_MODE_FILE)
  set(VELA_GLOB_DEPENDS "")
else()
  set(VELA_GLOB_DEPENDS CONFIGURE_DEPENDS)
endif()

# vela_module_sources(<out> <dir>): every .cpp below <dir>, at any depth, except those in a
# sub-folder that has a CMakeLists.txt of its own (a module of its own, src/storage/s3).
function(vela_module_sources out dir)
  file(GLOB_RECURSE sources ${VELA_GLOB_DEPENDS} LIST_DIRECTORIES false "${dir}/*.cpp")
  file(GLOB_RECURSE lists LIST_DIRECTORIES false "${dir}/*/CMakeLists.txt")
  set(own_modules)
  foreach(list_file IN LISTS lists)
    get_filename_component(sub "${list_file}" DIRECTORY)
    list(APPEND own_modules "${sub}/")
  endforeach()
  set(kept)
  foreach(source IN LISTS sources)
    set(inside_other FALSE)
    foreach(prefix IN LISTS own_modules)
      string(FIND "${source}" "${prefix}" at)
      if(at EQUAL 0)
        set(inside_other TRUE)
        break()
      endif()
    endforeach()
    if(NOT inside_other)
      list(APPEND kept "${source}")
    endif()
  endforeach()
  list(SORT kept)
  set(${out} "${kept}" PARENT_SCOPE)
endfunction()

# vela_stray_sources(<out> <root> <claimed>...): the .cpp files below <root> that no module
# claimed. A stray source would otherwise be left out of the build without a word.
function(vela_stray_sources out root)
  file(GLOB_RECURSE sources ${VELA_GLOB_DEPENDS} LIST_DIRECTORIES false "${root}/*.cpp")
  set(claimed ${ARGN})
  set(stray)
  foreach(source IN LISTS sources)
    if(NOT source IN_LIST claimed)
      list(APPEND stray "${source}")
    endif()
  endforeach()
  set(${out} "${stray}" PARENT_SCOPE)
endfunction()
