# The project's CMake helpers: the folder a target exports to its dependents,
# and a GoogleTest program registered with CTest.
include(GoogleTest)

# A target exports its own folder and nothing else: a folder of the build tree
# that holds one link to it, so a dependent reaches the layers it links and no
# others. folder is relative to the source root (engine, tests/support).
function(quiltora_export_folder target folder)
  string(REPLACE "/" "_" key "${folder}")
  set(root "${PROJECT_BINARY_DIR}/exported/${key}")
  get_filename_component(parent "${root}/${folder}" DIRECTORY)
  file(MAKE_DIRECTORY "${parent}")
  file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${folder}" "${root}/${folder}" SYMBOLIC)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE "${root}")
  else()
    target_include_directories(${target} PUBLIC "${root}")
  endif()
endfunction()

# Every test of a GoogleTest program as a CTest test, each with a time limit
# (QUILTORA_TEST_TIMEOUT seconds, or TIMEOUT s), so a test that hangs fails
# by its own name in minutes instead of holding the run; PROPERTIES go on to
# every test (PROPERTIES RUN_SERIAL TRUE, say).
#
# With QUILTORA_TEST_PER_PROGRAM, for a suite whose programs take seconds to
# start (32-bit Wine under qemu, where starting a program costs some twenty
# times what its test does), each program runs all its tests in one process
# instead: one CTest test named after the program, with
# QUILTORA_TEST_PROGRAM_TIMEOUT seconds for them all. Its output names every
# test and its result, and test-results/PROGRAM.xml in the build holds them.
set(QUILTORA_TEST_TIMEOUT 300 CACHE STRING "seconds a test may take before it fails as hung")
option(QUILTORA_TEST_PER_PROGRAM "one CTest test per test program, each running all its tests in one process" OFF)
set(QUILTORA_TEST_PROGRAM_TIMEOUT 1200 CACHE STRING
    "seconds a test program may take for all its tests with QUILTORA_TEST_PER_PROGRAM")
function(quiltora_add_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "PROPERTIES")
  if(QUILTORA_TEST_PER_PROGRAM)
    # Relative to the test's folder: a Windows program takes /work/... for
    # a path on its current drive.
    file(RELATIVE_PATH results "${CMAKE_CURRENT_BINARY_DIR}" "${PROJECT_BINARY_DIR}/test-results/${target}.xml")
    add_test(NAME ${target} COMMAND ${target} --gtest_output=xml:${results})
    set_tests_properties(${target} PROPERTIES ${arg_PROPERTIES} TIMEOUT ${QUILTORA_TEST_PROGRAM_TIMEOUT})
    return()
  endif()
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT ${QUILTORA_TEST_TIMEOUT})
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${arg_TIMEOUT} ${arg_PROPERTIES}
                       ${arg_UNPARSED_ARGUMENTS})
endfunction()
