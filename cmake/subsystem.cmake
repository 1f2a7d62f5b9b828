# ovly_subsystem(<folder> LIBS <targets...> [EXCLUDE <files...>])
# Builds every .cpp of <folder> into a static library named after the folder.
# Sources are globbed so that a new module needs no edit here.
function(ovly_subsystem name)
  cmake_parse_arguments(ARG "" "" "LIBS;EXCLUDE" ${ARGN})
  file(GLOB _src CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${name}/*.cpp)
  foreach(_ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM _src ${CMAKE_SOURCE_DIR}/${name}/${_ex})
  endforeach()
  if(NOT _src)
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_LIBS})
    return()
  endif()
  add_library(${name} STATIC ${_src})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
endfunction()

# ovly_export_whole(<executable> <libraries...>)
# Plug-in libraries loaded at run time call the program's own functions, so
# the program exports its symbols and carries every object of the given
# static libraries, not only those its own code happens to reference.
# Libraries that are not static (a subsystem without sources yet) are skipped.
function(ovly_export_whole target)
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
  foreach(_lib IN LISTS ARGN)
    get_target_property(_type ${_lib} TYPE)
    if(_type STREQUAL "STATIC_LIBRARY")
      # Applies wherever the library enters the link, also transitively.
      set_property(TARGET ${target} PROPERTY LINK_LIBRARY_OVERRIDE_${_lib} WHOLE_ARCHIVE)
    endif()
  endforeach()
endfunction()
