# Writes a header holding a text file as a raw string literal, for pages served from the binary:
#   cmake -DINPUT=page.html -DOUTPUT=page_html.hpp -DNAME=kPage -P embed_text.cmake
file(READ "${INPUT}" text)
set(delimiter "qv_embedded")
string(FIND "${text}" ")${delimiter}\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the raw string delimiter )${delimiter}\"")
endif()
get_filename_component(source "${INPUT}" NAME)
file(WRITE "${OUTPUT}.tmp"
     "#pragma once\n// Generated from ${source} at build time; edit that file instead.\n\n"
     "#include <string_view>\n\nnamespace quorvane {\n\n"
     "inline constexpr std::string_view ${NAME} = R\"${delimiter}(${text})${delimiter}\";\n\n"
     "}  // namespace quorvane\n")
# Rewritten only when it changes, so that its users are not rebuilt for nothing.
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
