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
# The programs are asked for their tests when built (POST_BUILD) or when
# CTest first runs them (PRE_TEST: for a cross-built suite whose programs
# start slowly, under an emulator, so that a build never fails on a slow
# start), within QUILTORA_TEST_DISCOVERY_TIMEOUT seconds each.
set(QUILTORA_TEST_TIMEOUT 300 CACHE STRING "seconds a test may take before it fails as hung")
set(QUILTORA_TEST_DISCOVERY POST_BUILD CACHE STRING "when test programs list their tests: POST_BUILD or PRE_TEST")
set_property(CACHE QUILTORA_TEST_DISCOVERY PROPERTY STRINGS POST_BUILD PRE_TEST)
set(QUILTORA_TEST_DISCOVERY_TIMEOUT 60 CACHE STRING "seconds a test program may take to list its tests")
function(quiltora_add_gtest target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "TIMEOUT" "PROPERTIES")
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT ${QUILTORA_TEST_TIMEOUT})
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE ${QUILTORA_TEST_DISCOVERY}
                       DISCOVERY_TIMEOUT ${QUILTORA_TEST_DISCOVERY_TIMEOUT}
                       PROPERTIES TIMEOUT ${arg_TIMEOUT} ${arg_PROPERTIES} ${arg_UNPARSED_ARGUMENTS})
endfunction()
