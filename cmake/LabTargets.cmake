# Helpers shared by every component's CMakeLists.

# Warnings as errors on the project's own code.
function(lab_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers
    # GCC 12 reports a false mismatched new/delete inside Asio's coroutine frames.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
endfunction()

include(GoogleTest)

# Longest any one GoogleTest test may run before CTest stops it and names it as timed out.
set(LAB_TEST_TIMEOUT 120 CACHE STRING "Time limit of each GoogleTest test, in seconds")

# One GoogleTest binary per component, labelled by component. Every *.cpp in the component's
# tests/ folder goes into it. Each of its tests is its own CTest entry ("binary.Suite.Test"),
# listed when CTest runs, so a test that hangs fails on its own time limit and by name.
function(lab_test_binary name component)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${_srcs})
  lab_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    EXTRA_ARGS --gtest_color=no
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES LABELS ${component} TIMEOUT ${LAB_TEST_TIMEOUT})
endfunction()
