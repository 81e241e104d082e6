# Writes the page's files into a C++ source as byte arrays, so the command
# serves them from its own binary: cmake -DOUTPUT=page_files.cpp
# -DFILES="a.html|b.js" -P embed_page.cmake
string(REPLACE "|" ";" FILES "${FILES}")
set(body "// Made by embed_page.cmake from the files of preview/page: do not edit.\n#include \"preview/page_files.h\"\n\nnamespace quiltora::preview {\n\nnamespace {\n")
set(table "")
set(n 0)
foreach(file IN LISTS FILES)
  get_filename_component(name "${file}" NAME)
  file(READ "${file}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND body "const unsigned char file${n}[] = {${bytes}};\n")
  string(APPEND table "      {\"${name}\", std::string_view(reinterpret_cast<const char*>(file${n}), sizeof file${n})},\n")
  math(EXPR n "${n} + 1")
endforeach()
string(APPEND body "}  // namespace\n\nconst std::vector<PageFile>& pageFiles() {\n  static const std::vector<PageFile> files = {\n${table}  };\n  return files;\n}\n\n}  // namespace quiltora::preview\n")
file(WRITE "${OUTPUT}.new" "${body}")
file(RENAME "${OUTPUT}.new" "${OUTPUT}")
