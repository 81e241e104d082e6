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

# Every test of a GoogleTest program as a CTest test; further arguments go to
# gtest_discover_tests (PROPERTIES RUN_SERIAL TRUE, say).
function(quiltora_add_gtest target)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 ${ARGN})
endfunction()
