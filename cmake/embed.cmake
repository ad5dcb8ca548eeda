# qrytide_embed(<target> <namespace> <function> BASE <folder> FILES <file>... [GZIP])
# Embeds the files (paths relative to BASE) into <target> as byte arrays and
# defines `std::span<const qrytide::platform::EmbeddedFile> <namespace>::<function>()`
# (see src/platform/embed.h). A file given as "<path>=<source>" is embedded
# under <path> from the source file elsewhere (e.g. in the build tree). With
# GZIP every file is stored as `gzip -9 -n` made it, beside its own size. The
# source is regenerated when a file changes.
find_program(GZIP_PROGRAM gzip)
function(qrytide_embed target ns fn)
  cmake_parse_arguments(ARG "GZIP" "BASE" "FILES" ${ARGN})
  set(_out ${CMAKE_BINARY_DIR}/embed/${target}_${fn}.cpp)
  set(_deps)
  foreach(_f IN LISTS ARG_FILES)
    if(_f MATCHES "^[^=]+=(.+)$")
      list(APPEND _deps ${CMAKE_MATCH_1})
    else()
      list(APPEND _deps ${ARG_BASE}/${_f})
    endif()
  endforeach()
  set(_gzip "")
  if(ARG_GZIP)
    if(NOT GZIP_PROGRAM)
      message(FATAL_ERROR "qrytide_embed: gzip is needed to embed ${fn} compressed")
    endif()
    set(_gzip ${GZIP_PROGRAM})
  endif()
  # A list cannot pass through one -D argument of a custom command as it is.
  string(REPLACE ";" "|" _files "${ARG_FILES}")
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${_out} -DNAMESPACE=${ns} -DFUNCTION=${fn} -DBASE=${ARG_BASE}
            -DFILES=${_files} -DGZIP=${_gzip} -P ${CMAKE_SOURCE_DIR}/cmake/embed_gen.cmake
    DEPENDS ${_deps} ${CMAKE_SOURCE_DIR}/cmake/embed_gen.cmake
    COMMENT "Embedding ${fn} into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${_out})
endfunction()
