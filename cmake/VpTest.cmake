# Helpers for registering test programs.
#
#   vp_add_test(NAME SOURCES a.cpp b.cpp LIBS lib1 lib2 [E2E])
#
# Every test program is a GoogleTest binary whose cases CTest discovers at test
# time. E2E programs run real processes and sockets, so CTest starts them (and
# their discovery) inside a private network namespace: only a loopback
# interface, and a resolver and hosts file that keep every name on this machine.
set(VP_NETNS_RUN "${CMAKE_CURRENT_LIST_DIR}/../scripts/netns-run.sh")

function(vp_add_test name)
  cmake_parse_arguments(T "E2E" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VP_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VP_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(T_E2E)
    set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${VP_NETNS_RUN}")
    # The programs under test, by path (the environment can name others:
    # see tests/support/process.h).
    add_dependencies(${name} proxy blockctl)
    target_compile_definitions(${name} PRIVATE
      VP_PROXY_PATH="$<TARGET_FILE:proxy>"
      VP_BLOCKCTL_PATH="$<TARGET_FILE:blockctl>")
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "$<IF:$<BOOL:${T_E2E}>,e2e,unit>")
endfunction()

# Registers every *_test.cpp of the calling folder as its own test program,
# linked with LIBS. Test programs are kept apart so that one suite's build
# never holds up another's.
function(vp_add_tests_in_dir)
  cmake_parse_arguments(D "E2E" "PREFIX;TIMEOUT" "LIBS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    set(extra)
    if(D_E2E)
      set(extra E2E)
    endif()
    if(D_TIMEOUT)
      list(APPEND extra TIMEOUT ${D_TIMEOUT})
    endif()
    vp_add_test(${D_PREFIX}${stem} SOURCES ${src} LIBS ${D_LIBS} ${extra})
  endforeach()
endfunction()
