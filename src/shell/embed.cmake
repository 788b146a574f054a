# velmo_embed(TARGET SYMBOL ROOT): compiles every file under ROOT into TARGET
# as a table of shell::Asset, reached through the function
# `std::span<const velmo::shell::Asset> SYMBOL()`. Tests, node_modules, the
# npm package files, notes (*.md) and dot files stay out. The table is made
# again whenever one of the files changes or a file comes or goes.
set(VELMO_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed.cmake" CACHE INTERNAL "the page embedding script")

function(velmo_embed_files root out)
  if(CMAKE_SCRIPT_MODE_FILE)
    file(GLOB_RECURSE all LIST_DIRECTORIES false RELATIVE "${root}" "${root}/*")
  else()
    file(GLOB_RECURSE all LIST_DIRECTORIES false RELATIVE "${root}" CONFIGURE_DEPENDS "${root}/*")
  endif()
  set(files)
  foreach(f ${all})
    if(f MATCHES "(^|/)(node_modules|tests?)/" OR f MATCHES "(^|/)\\." OR f MATCHES "(^|/)package(-lock)?\\.json$" OR f MATCHES "\\.md$")
      continue()
    endif()
    list(APPEND files "${f}")
  endforeach()
  list(SORT files)
  set(${out} ${files} PARENT_SCOPE)
endfunction()

function(velmo_embed target symbol root)
  velmo_embed_files("${root}" files)
  set(deps)
  foreach(f ${files})
    list(APPEND deps "${root}/${f}")
  endforeach()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${symbol}_assets.cpp")
  add_custom_command(OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DROOT=${root} -DOUT=${out} -DSYMBOL=${symbol} -P "${VELMO_EMBED_SCRIPT}"
    DEPENDS ${deps} "${VELMO_EMBED_SCRIPT}"
    COMMENT "Embedding the page under ${root}"
    VERBATIM)
  target_sources(${target} PRIVATE "${out}")
endfunction()

# Script mode: write the table.
if(CMAKE_SCRIPT_MODE_FILE AND DEFINED OUT)
  velmo_embed_files("${ROOT}" files)
  set(body "// Made by the build from ${ROOT}; do not edit.\n#include <span>\n\n#include \"shell/shell.h\"\n\nnamespace {\n")
  set(table "")
  set(i 0)
  foreach(f ${files})
    file(READ "${ROOT}/${f}" hex HEX)
    string(LENGTH "${hex}" n)
    math(EXPR size "${n} / 2")
    # Lines of 32 bytes: mark the breaks first, then escape every byte.
    string(REGEX REPLACE "(................................................................)" "\\1|" hex "${hex}")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\\\x\\1" esc "${hex}")
    string(REPLACE "|" "\"\n    \"" esc "${esc}")
    string(APPEND body "const char f${i}[] =\n    \"${esc}\";\n")
    string(APPEND table "    {\"${f}\", std::string_view(f${i}, ${size})},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  string(APPEND body "const velmo::shell::Asset kTable[] = {\n${table}    {\"\", std::string_view()},\n};\n\n}  // namespace\n\n")
  string(APPEND body "std::span<const velmo::shell::Asset> ${SYMBOL}() { return std::span(kTable, ${i}); }\n")
  file(WRITE "${OUT}.tmp" "${body}")
  file(RENAME "${OUT}.tmp" "${OUT}")
endif()
