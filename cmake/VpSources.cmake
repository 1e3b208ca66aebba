# The .cpp files of the calling folder for the target OS: a file ending in
# _posix.cpp or _windows.cpp holds what differs on that OS, and only the one
# for the target is kept.
#   vp_sources_for_target_os(OUT_VAR)
function(vp_sources_for_target_os out)
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_posix\\.cpp$")
  else()
    list(FILTER sources EXCLUDE REGEX "_windows\\.cpp$")
  endif()
  set(${out} ${sources} PARENT_SCOPE)
endfunction()
