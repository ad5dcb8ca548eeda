# The dashboard's embedded files, stored gzipped: the page templates and the
# static files under src/modules/dashboard/static, and the Bulma style sheet
# with its licence, which npm installs into the build tree from the pinned
# src/modules/dashboard/package-lock.json (never committed).
set(_dash_src ${CMAKE_SOURCE_DIR}/src/modules/dashboard)
set(_dash_npm ${CMAKE_BINARY_DIR}/dashboard-assets)
set(_dash_stage ${_dash_npm}/stage)
find_program(NPM_PROGRAM npm)
if(NOT NPM_PROGRAM)
  message(FATAL_ERROR "npm not found: the dashboard embeds the bulma style sheet from the npm registry "
                      "(install npm; scripts/setup checks for it)")
endif()
foreach(_f package.json package-lock.json)
  configure_file(${_dash_src}/${_f} ${_dash_npm}/${_f} COPYONLY)
endforeach()
# npm gives the installed files a fixed old time, so copies with a fresh one
# are what the embedding depends on.
set(_dash_bulma ${_dash_stage}/bulma.min.css)
set(_dash_bulma_license ${_dash_stage}/bulma-LICENSE.txt)
add_custom_command(OUTPUT ${_dash_bulma} ${_dash_bulma_license}
  COMMAND sh -c "'${NPM_PROGRAM}' ci --ignore-scripts --prefix '${_dash_npm}' --no-audit --no-fund --loglevel=error >&2 || { echo 'error: npm ci in ${_dash_npm} failed: the dashboard needs the bulma package from the npm registry' >&2; exit 1; }"
  COMMAND ${CMAKE_COMMAND} -E make_directory ${_dash_stage}
  COMMAND ${CMAKE_COMMAND} -E copy ${_dash_npm}/node_modules/bulma/css/bulma.min.css ${_dash_bulma}
  COMMAND ${CMAKE_COMMAND} -E copy ${_dash_npm}/node_modules/bulma/LICENSE ${_dash_bulma_license}
  COMMAND ${CMAKE_COMMAND} -E touch ${_dash_bulma} ${_dash_bulma_license}
  DEPENDS ${_dash_src}/package.json ${_dash_src}/package-lock.json
  COMMENT "Installing the dashboard's style sheet (npm ci)"
  VERBATIM)
file(GLOB _dash_templates RELATIVE ${_dash_src}/static CONFIGURE_DEPENDS ${_dash_src}/static/templates/*.html)
file(GLOB_RECURSE _dash_htdocs RELATIVE ${_dash_src}/static CONFIGURE_DEPENDS ${_dash_src}/static/htdocs/*)
qrytide_embed(qrytide_modules qrytide::dashboard staticFiles BASE ${_dash_src}/static GZIP
  FILES ${_dash_templates} ${_dash_htdocs}
        htdocs/css/bulma.min.css=${_dash_bulma} htdocs/css/bulma-LICENSE.txt=${_dash_bulma_license})
