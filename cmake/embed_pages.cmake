# Writes a C++ file that holds each input file as a byte array, listed by
# file name for web_admin/pages.hpp. Run as
#   cmake -DOUTPUT=<file.cpp> -DINPUTS=<file|file|...> [-DPARTS=<file|...>] -P embed_pages.cmake
# A line "// @include <name>" in an input is replaced by the part of that
# file name, so script that several pages share is written once and a long
# page's styles and script stand beside its markup; a part may include other
# parts.
string(REPLACE "|" ";" inputs "${INPUTS}")
string(REPLACE "|" ";" parts "${PARTS}")
set(arrays "")
set(table "")
set(count 0)
foreach(file IN LISTS inputs)
  get_filename_component(name "${file}" NAME)
  file(READ "${file}" content)
  if(content MATCHES "// @include ")
    # A few rounds take parts within parts; more means a part includes itself.
    foreach(round RANGE 3)
      if(NOT content MATCHES "// @include ")
        break()
      endif()
      foreach(part IN LISTS parts)
        get_filename_component(part_name "${part}" NAME)
        file(READ "${part}" part_content)
        string(REPLACE "// @include ${part_name}\n" "${part_content}" content "${content}")
      endforeach()
    endforeach()
    if(content MATCHES "// @include ([^\n]*)")
      message(FATAL_ERROR "${name}: no page part ${CMAKE_MATCH_1}, or parts that include each other")
    endif()
    set(file "${OUTPUT}.page")
    file(WRITE "${file}" "${content}")
  endif()
  file(READ "${file}" hex HEX)
  file(SIZE "${file}" size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND arrays "const unsigned char kPage${count}[] = {${bytes}0};\n")
  string(APPEND table "    {\"${name}\", {reinterpret_cast<const char*>(kPage${count}), ${size}}},\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  set(table_decl "std::span<const EmbeddedPage> embedded_pages() { return {}; }\n")
else()
  set(table_decl "const EmbeddedPage kPages[] = {\n${table}};\n\n}  // namespace\n\nstd::span<const EmbeddedPage> embedded_pages() { return kPages; }\n")
endif()
set(text "// Generated from src/web_admin/pages by cmake/embed_pages.cmake; do not edit.
#include \"web_admin/pages.hpp\"

namespace lumivista::web_admin {

namespace {

${arrays}
")
if(count EQUAL 0)
  string(APPEND text "}  // namespace\n\n${table_decl}")
else()
  string(APPEND text "${table_decl}")
endif()
string(APPEND text "\n}  // namespace lumivista::web_admin\n")
file(WRITE "${OUTPUT}.new" "${text}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new" "${OUTPUT}.page")
