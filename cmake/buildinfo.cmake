# Build identity shown by "show sysinfo": the date and time of the build and
# the commits of HEAD and FETCH_HEAD when this is a git checkout. What cannot
# be found stays out and the program says "unknown".
#
# The identity is an object of its own, generated only when something the
# program is made of changes. As a compile definition it would change with
# every configure run and rebuild the framework and relink the program each
# time ./run.sh starts.
#
# ovly_build_info(<executable> <libraries...>)
function(ovly_build_info target)
  set(_out ${CMAKE_CURRENT_BINARY_DIR}/ovly_build_info.cpp)
  set(_deps)
  foreach(_lib IN LISTS ARGN)
    get_target_property(_type ${_lib} TYPE)
    if(_type STREQUAL "STATIC_LIBRARY")
      list(APPEND _deps ${_lib})
    endif()
  endforeach()
  get_target_property(_src ${target} SOURCES)
  # A library named here is a file dependency as well: the identity is
  # written again whenever one is rebuilt.
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${_out} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
            -P ${CMAKE_SOURCE_DIR}/cmake/buildinfo_gen.cmake
    DEPENDS ${_deps} ${_src} ${CMAKE_SOURCE_DIR}/cmake/buildinfo_gen.cmake
    COMMENT "Stamping the build identity"
    VERBATIM)
  target_sources(${target} PRIVATE ${_out})
endfunction()
