# quorvel_component(<name> DEPS <targets...>)
#
# Declares the component library libs/<name>: a static library target
# quorvel_<name> (alias quorvel::<name>) from src/*.cpp with public headers in
# include/, and, when tests are on, one GoogleTest binary from tests/*_test.cpp
# registered with CTest. Sources are globbed so that adding a concept is adding
# its files; CONFIGURE_DEPENDS re-runs the glob on every build.
function(quorvel_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  string(REPLACE "-" "_" target_suffix "${name}")
  set(target "quorvel_${target_suffix}")
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp")
  if(sources)
    add_library(${target} STATIC ${sources})
    target_include_directories(${target} PUBLIC "${CMAKE_CURRENT_SOURCE_DIR}/include"
                                        PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
    target_link_libraries(${target} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    # A component whose concepts are all header-only so far.
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/include")
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  add_library(quorvel::${target_suffix} ALIAS ${target})

  # Test support shared with the suites of other components: headers under
  # testing/, never linked into the libraries themselves.
  if(EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/testing")
    add_library(${target}_testing INTERFACE)
    target_include_directories(${target}_testing INTERFACE "${CMAKE_CURRENT_SOURCE_DIR}/testing")
    target_link_libraries(${target}_testing INTERFACE ${target})
  endif()

  if(QUORVEL_BUILD_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp")
    if(tests)
      set(test_target "quorvel_${target_suffix}_tests")
      add_executable(${test_target} ${tests})
      target_include_directories(${test_target} PRIVATE "${CMAKE_CURRENT_SOURCE_DIR}/src")
      target_link_libraries(${test_target} PRIVATE ${target} ${ARG_TEST_DEPS} quorvel_base_testing
                            GTest::gtest GTest::gmock GTest::gtest_main)
      if(TARGET ${target}_testing)
        target_link_libraries(${test_target} PRIVATE ${target}_testing)
      endif()
      # GCC 12 reports out-of-bounds memmove and maybe-uninitialized values
      # inside libstdc++ for the small vectors and optionals that test
      # fixtures build inline; the diagnostics are false positives there.
      target_compile_options(${test_target} PRIVATE
        $<$<CXX_COMPILER_ID:GNU>:-Wno-array-bounds -Wno-stringop-overflow -Wno-stringop-overread
         -Wno-maybe-uninitialized>)
      add_test(NAME ${test_target} COMMAND ${test_target} --gtest_brief=1)
      set_tests_properties(${test_target} PROPERTIES LABELS "cpp;${name}")
    endif()
  endif()
endfunction()
