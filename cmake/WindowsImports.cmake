# Checks that a Windows program imports only DLLs that every Windows 10
# installation carries, so that it runs without any DLL beside it (a library
# linked dynamically by mistake shows up here, not on a user's machine).
#
# As a build step:   vp_check_windows_imports(target...)
# As a script:       cmake -DOBJDUMP=... -DPROGRAM=... -DSTAMP=... -P WindowsImports.cmake

# Lower-case names of the system DLLs a program may import.
set(VP_WINDOWS_SYSTEM_DLLS
  advapi32.dll bcrypt.dll crypt32.dll gdi32.dll iphlpapi.dll kernel32.dll
  msvcrt.dll mswsock.dll ntdll.dll ole32.dll rpcrt4.dll secur32.dll shell32.dll
  user32.dll userenv.dll ws2_32.dll)

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
  execute_process(COMMAND "${OBJDUMP}" -p "${PROGRAM}"
    OUTPUT_VARIABLE dump RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${OBJDUMP} -p ${PROGRAM} failed: ${err}")
  endif()
  string(REGEX MATCHALL "DLL Name: [^\r\n]+" lines "${dump}")
  set(imports)
  set(foreign)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^DLL Name: " "" dll "${line}")
    string(STRIP "${dll}" dll)
    list(APPEND imports "${dll}")
    string(TOLOWER "${dll}" lower)
    if(NOT lower IN_LIST VP_WINDOWS_SYSTEM_DLLS)
      list(APPEND foreign "${dll}")
    endif()
  endforeach()
  if(NOT imports)
    message(FATAL_ERROR "${PROGRAM}: no imported DLLs found; is it a Windows program?")
  endif()
  get_filename_component(name "${PROGRAM}" NAME)
  if(foreign)
    list(JOIN foreign ", " foreign)
    message(FATAL_ERROR "${name} imports DLLs that are not part of Windows: ${foreign}")
  endif()
  list(SORT imports CASE INSENSITIVE)
  list(JOIN imports " " imports)
  file(WRITE "${STAMP}" "${imports}\n")
  message(STATUS "${name} imports: ${imports}")
  return()
endif()

function(vp_check_windows_imports)
  if(NOT CMAKE_OBJDUMP)
    message(FATAL_ERROR "No objdump for the target toolchain")
  endif()
  foreach(target IN LISTS ARGN)
    set(stamp "${CMAKE_BINARY_DIR}/${target}.imports")
    add_custom_command(OUTPUT "${stamp}"
      COMMAND "${CMAKE_COMMAND}" -DOBJDUMP=${CMAKE_OBJDUMP} -DPROGRAM=$<TARGET_FILE:${target}> -DSTAMP=${stamp}
              -P "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
      DEPENDS ${target} "$<TARGET_FILE:${target}>" "${CMAKE_CURRENT_FUNCTION_LIST_FILE}"
      COMMENT "Checking the DLLs that ${target} imports"
      VERBATIM)
    add_custom_target(${target}_imports ALL DEPENDS "${stamp}")
  endforeach()
endfunction()
