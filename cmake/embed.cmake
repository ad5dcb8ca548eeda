# qrytide_embed(<target> <namespace> <function> BASE <folder> FILES <file>...)
# Embeds the files (paths relative to BASE) into <target> as byte arrays and
# defines `std::span<const qrytide::platform::EmbeddedFile> <namespace>::<function>()`
# (see src/platform/embed.h). The source is regenerated when a file changes.
function(qrytide_embed target ns fn)
  cmake_parse_arguments(ARG "" "BASE" "FILES" ${ARGN})
  set(_out ${CMAKE_BINARY_DIR}/embed/${target}_${fn}.cpp)
  set(_deps)
  foreach(_f IN LISTS ARG_FILES)
    list(APPEND _deps ${ARG_BASE}/${_f})
  endforeach()
  # A list cannot pass through one -D argument of a custom command as it is.
  string(REPLACE ";" "|" _files "${ARG_FILES}")
  add_custom_command(OUTPUT ${_out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${_out} -DNAMESPACE=${ns} -DFUNCTION=${fn} -DBASE=${ARG_BASE}
            -DFILES=${_files} -P ${CMAKE_SOURCE_DIR}/cmake/embed_gen.cmake
    DEPENDS ${_deps} ${CMAKE_SOURCE_DIR}/cmake/embed_gen.cmake
    COMMENT "Embedding ${fn} into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE ${_out})
endfunction()
