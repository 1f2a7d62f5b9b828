# Writes the build identity object (see buildinfo.cmake); run at build time
# with -DOUT=<file> -DSOURCE_DIR=<tree>.
# The compiler's own date text pads the day with a blank ("Dec  6 2026").
string(TIMESTAMP _mon "%b")
string(TIMESTAMP _day "%d")
string(TIMESTAMP _year "%Y")
string(REGEX REPLACE "^0" " " _day "${_day}")
string(TIMESTAMP _time "%H:%M:%S")
set(_head "unknown")
set(_fetch "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  foreach(_ref HEAD FETCH_HEAD)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --verify --quiet ${_ref}
                    WORKING_DIRECTORY ${SOURCE_DIR}
                    OUTPUT_VARIABLE _id OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE _rc ERROR_QUIET)
    if(_rc EQUAL 0 AND _id MATCHES "^[0-9a-f]+$")
      if(_ref STREQUAL "HEAD")
        set(_head "${_id}")
      else()
        set(_fetch "${_id}")
      endif()
    endif()
  endforeach()
endif()
file(WRITE ${OUT}.tmp
"// Generated at build time by cmake/buildinfo_gen.cmake.
extern \"C\" {
extern const char OVLY_BuildDate[] = \"${_mon} ${_day} ${_year}\";
extern const char OVLY_BuildTime[] = \"${_time}\";
extern const char OVLY_GitHead[] = \"${_head}\";
extern const char OVLY_GitFetchHead[] = \"${_fetch}\";
}
")
file(RENAME ${OUT}.tmp ${OUT})
