# The layer rules: which of the project's folders a file in each folder may
# include. Run at configure time (include()) and as a test (cmake -P), so a
# file that reaches a layer it may not fails the build's configuration and
# the suite alike.
#
#   engine   standard library only
#   hostapi  standard C/C++ headers only
#   host     engine, hostapi
#   shell    host, engine, hostapi
#   offline  engine, hostapi (and the platform's loader headers)
#   values   offline, engine: control values, presets, frame lists, name
#            patterns, frame settings, and the errors the rooms report
#   images   values, offline, engine: image files, rasters, pixel
#            conversion, whole-or-nothing writing
#   runs     values, images, host, offline, engine: frame work (foreseen
#            through the module's own reads of its controls, in host/),
#            workers, interrupts, progress
#   farm     values, images, runs: the scheduler's batch script and its
#            submission (images: the output's format is checked, and the
#            script written whole; runs: a sequence is checked as a render
#            checks it)
#   cli      every room, the preview too: the command on top
#   preview  values, images, runs, offline, engine: the server and its page
#            use the rooms beneath the command, never the command
#
# A folder may always include its own headers. engine, hostapi, host and
# shell (the plug-in module) may include no header outside the standard
# library; offline and the rooms above it may use the system's and their
# libraries' headers.
cmake_policy(VERSION 3.25)
if(NOT QUILTORA_SOURCE_DIR)
  get_filename_component(QUILTORA_SOURCE_DIR "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
endif()

set(_project_folders engine hostapi host shell offline values images runs farm cli preview tests bench)
set(_may_engine)
set(_may_hostapi)
set(_may_host engine hostapi)
set(_may_shell host engine hostapi)
set(_may_offline engine hostapi)
set(_may_values offline engine)
set(_may_images values offline engine)
set(_may_runs values images host offline engine)
set(_may_farm values images runs)
set(_may_cli values images runs farm preview offline engine)
set(_may_preview values images runs offline engine)
set(_standard_only engine hostapi host shell)

# The C++ standard library's headers, and the C library's in their C++ names.
set(_standard_headers
  algorithm any array atomic barrier bit bitset charconv chrono codecvt compare complex concepts
  condition_variable coroutine deque exception execution expected filesystem format forward_list
  fstream functional future initializer_list iomanip ios iosfwd iostream istream iterator latch
  limits list locale map memory memory_resource mutex new numbers numeric optional ostream queue
  random ranges ratio regex scoped_allocator semaphore set shared_mutex source_location span
  sstream stack stdexcept stop_token streambuf string string_view syncstream system_error thread
  tuple type_traits typeindex typeinfo unordered_map unordered_set utility valarray variant vector
  version
  cassert cctype cerrno cfenv cfloat cinttypes climits clocale cmath csetjmp csignal cstdarg
  cstddef cstdint cstdio cstdlib cstring ctime cuchar cwchar cwctype)

set(_violations)
foreach(_layer engine hostapi host shell offline values images runs farm cli preview)
  file(GLOB_RECURSE _files "${QUILTORA_SOURCE_DIR}/${_layer}/*.h" "${QUILTORA_SOURCE_DIR}/${_layer}/*.cpp")
  foreach(_file IN LISTS _files)
    file(STRINGS "${_file}" _lines REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
    file(RELATIVE_PATH _name "${QUILTORA_SOURCE_DIR}" "${_file}")
    foreach(_line IN LISTS _lines)
      if(_line MATCHES "#[ \t]*include[ \t]*\"([^\"/]+)/")
        set(_folder "${CMAKE_MATCH_1}")
        if(_folder IN_LIST _project_folders AND NOT _folder STREQUAL _layer AND NOT _folder IN_LIST _may_${_layer})
          list(APPEND _violations "${_name}: ${_layer}/ may not include ${_folder}/ (${_line})")
        endif()
      elseif(_line MATCHES "#[ \t]*include[ \t]*<([^>]+)>" AND _layer IN_LIST _standard_only)
        if(NOT CMAKE_MATCH_1 IN_LIST _standard_headers)
          list(APPEND _violations "${_name}: ${_layer}/ may include standard headers only (${_line})")
        endif()
      endif()
    endforeach()
  endforeach()
endforeach()

if(_violations)
  list(JOIN _violations "\n  " _text)
  message(FATAL_ERROR "Includes that cross the layers:\n  ${_text}")
endif()
