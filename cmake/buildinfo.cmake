# Build identity shown by "show sysinfo": the date and time of the
# configuration run and the commits of HEAD and FETCH_HEAD when this is a
# git checkout. What cannot be found stays out and the program says
# "unknown".
function(ovly_build_info target source)
  # The compiler's own date text pads the day with a blank ("Dec  6 2026").
  string(TIMESTAMP _mon "%b")
  string(TIMESTAMP _day "%d")
  string(TIMESTAMP _year "%Y")
  string(REGEX REPLACE "^0" " " _day "${_day}")
  set(_date "${_mon} ${_day} ${_year}")
  string(TIMESTAMP _time "%H:%M:%S")
  set(_defs "OVLY_BUILD_DATE=\"${_date}\"" "OVLY_BUILD_TIME=\"${_time}\"")
  find_package(Git QUIET)
  if(GIT_FOUND)
    foreach(_ref HEAD FETCH_HEAD)
      execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --verify --quiet ${_ref}
                      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                      OUTPUT_VARIABLE _id OUTPUT_STRIP_TRAILING_WHITESPACE
                      RESULT_VARIABLE _rc ERROR_QUIET)
      if(_rc EQUAL 0 AND _id MATCHES "^[0-9a-f]+$")
        if(_ref STREQUAL "HEAD")
          list(APPEND _defs "OVLY_GIT_HEAD=\"${_id}\"")
        else()
          list(APPEND _defs "OVLY_GIT_FETCH_HEAD=\"${_id}\"")
        endif()
      endif()
    endforeach()
  endif()
  set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_DEFINITIONS "${_defs}")
endfunction()
