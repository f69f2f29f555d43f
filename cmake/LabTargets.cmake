# Helpers shared by every component's CMakeLists.

# Warnings as errors on the project's own code.
function(lab_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror -Wno-missing-field-initializers
    # GCC 12 reports a false mismatched new/delete inside Asio's coroutine frames.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-mismatched-new-delete>)
endfunction()

# One GoogleTest binary per component, one CTest entry, labelled by component.
# Every *.cpp in the component's tests/ folder goes into it.
function(lab_test_binary name component)
  file(GLOB _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_executable(${name} ${_srcs})
  lab_warnings(${name})
  target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  set_tests_properties(${name} PROPERTIES LABELS ${component} TIMEOUT 900)
endfunction()
