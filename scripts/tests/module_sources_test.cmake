cmake_minimum_required(VERSION 3.25)
# cmake -P: the module rule on a planted tree. A module takes the sources of its sub-folders,
# leaves those of a sub-folder that is a module of its own, and a source that no module takes
# is reported as stray.
include(${CMAKE_CURRENT_LIST_DIR}/../../vela-telemetry/cmake/module_sources.cmake)

string(RANDOM LENGTH 8 tag)
set(src "$ENV{TMPDIR}")
if(NOT src)
  set(src "/tmp")
endif()
set(src "${src}/module-sources-${tag}")
file(REMOVE_RECURSE "${src}")
foreach(f cli/a.cpp cli/doctor/b.cpp cli/doctor/deep/c.cpp storage/d.cpp storage/s3/e.cpp
          storage/s3/x/f.cpp stray/g.cpp main.cpp)
  file(WRITE "${src}/${f}" "")
endforeach()
foreach(m cli storage storage/s3)
  file(WRITE "${src}/${m}/CMakeLists.txt" "")
endforeach()

function(expect what actual expected)
  if(NOT "${actual}" STREQUAL "${expected}")
    file(REMOVE_RECURSE "${src}")
    message(FATAL_ERROR "${what}:\n  got      ${actual}\n  expected ${expected}")
  endif()
endfunction()

vela_module_sources(cli "${src}/cli")
expect("cli" "${cli}" "${src}/cli/a.cpp;${src}/cli/doctor/b.cpp;${src}/cli/doctor/deep/c.cpp")
vela_module_sources(storage "${src}/storage")
expect("storage" "${storage}" "${src}/storage/d.cpp")
vela_module_sources(s3 "${src}/storage/s3")
expect("storage/s3" "${s3}" "${src}/storage/s3/e.cpp;${src}/storage/s3/x/f.cpp")

vela_stray_sources(stray "${src}" ${cli} ${storage} ${s3} "${src}/main.cpp")
expect("stray" "${stray}" "${src}/stray/g.cpp")
file(WRITE "${src}/stray/CMakeLists.txt" "")
vela_module_sources(claimed "${src}/stray")
vela_stray_sources(stray "${src}" ${cli} ${storage} ${s3} ${claimed} "${src}/main.cpp")
expect("stray once claimed" "${stray}" "")

file(REMOVE_RECURSE "${src}")
message(STATUS "ok")
