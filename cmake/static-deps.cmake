# Library targets of the static MIPS build, under the names the host build's
# find modules give them. pkg-config --static supplies each C library's own
# dependencies, which CMake's find modules leave out of a static link.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(fmt REQUIRED)

# qrytide_static_pkg(<target> <pkg-config module>...)
function(qrytide_static_pkg target)
  string(MAKE_C_IDENTIFIER "QRYTIDE_STATIC_${target}" _var)
  pkg_check_modules(${_var} REQUIRED ${ARGN})
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${${_var}_STATIC_INCLUDE_DIRS}"
    INTERFACE_COMPILE_OPTIONS "${${_var}_STATIC_CFLAGS_OTHER}"
    INTERFACE_LINK_LIBRARIES "${${_var}_STATIC_LDFLAGS};Threads::Threads")
endfunction()

qrytide_static_pkg(OpenSSL::Crypto libcrypto)
qrytide_static_pkg(OpenSSL::SSL libssl)
qrytide_static_pkg(CURL::libcurl libcurl)
qrytide_static_pkg(PkgConfig::PSL libpsl)
qrytide_static_pkg(PkgConfig::CARES libcares)
qrytide_static_pkg(PkgConfig::QRENCODE libqrencode)
qrytide_static_pkg(PkgConfig::PNG libpng)
qrytide_static_pkg(ZLIB::ZLIB zlib)
qrytide_static_pkg(PkgConfig::ARCHIVE libarchive)

# Boost from the host's headers; Boost.URL has no MIPS library, so its sources
# are compiled in once.
add_library(Boost::headers INTERFACE IMPORTED GLOBAL)
add_library(qrytide_boost_url STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_url.cpp)
target_link_libraries(qrytide_boost_url PUBLIC Boost::headers)
target_compile_definitions(qrytide_boost_url PUBLIC BOOST_URL_NO_LIB)
add_library(Boost::url ALIAS qrytide_boost_url)

# qrytide_static_binary(<target>): the shipped binary is stripped, with a link
# map beside it, and its link fails on a static-link warning from the C
# library that cmake/static-link-warnings.txt does not list.
function(qrytide_static_binary target)
  target_link_options(${target} PRIVATE -s "-Wl,-Map=$<TARGET_FILE:${target}>.map")
  set_property(TARGET ${target} PROPERTY RULE_LAUNCH_LINK
    "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/static-link-check ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/static-link-warnings.txt")
endfunction()

# Link-time optimisation of our own code (every target of this build, so the
# tests run the code the binary ships).
set(CMAKE_INTERPROCEDURAL_OPTIMIZATION ON)

# Build-wide switches of the static build, set before any target so that the
# shared precompiled header sees them too: ChaCha20-Poly1305 first among the
# client's TLS 1.3 suites (no AES instructions on these processors), and a
# copy of Debian's root bundle for devices without one.
add_compile_definitions(QRYTIDE_PREFER_CHACHA20=1 QRYTIDE_EMBEDDED_ROOTS=1)

# qrytide_embed_roots(<target>): compiles the host's copy of Debian's
# ca-certificates bundle (the package's own certificates, without local
# additions) into the target, gzipped (src/platform/roots.cpp inflates it
# once, when it is first needed).
function(qrytide_embed_roots target)
  file(GLOB _certs /usr/share/ca-certificates/mozilla/*.crt)
  if(NOT _certs)
    message(FATAL_ERROR "no certificates in /usr/share/ca-certificates/mozilla (install ca-certificates)")
  endif()
  list(SORT _certs)
  set(_pem "")
  foreach(_c IN LISTS _certs)
    file(READ ${_c} _one)
    string(APPEND _pem "${_one}")
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS /usr/share/ca-certificates/mozilla)
  file(WRITE ${CMAKE_BINARY_DIR}/roots/roots.pem.tmp "${_pem}")
  file(COPY_FILE ${CMAKE_BINARY_DIR}/roots/roots.pem.tmp ${CMAKE_BINARY_DIR}/roots/roots.pem ONLY_IF_DIFFERENT)
  qrytide_embed(${target} qrytide::platform embeddedRootFiles BASE ${CMAKE_BINARY_DIR}/roots FILES roots.pem GZIP)
endfunction()
