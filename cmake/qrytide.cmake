# qrytide_library(<name> <folder> DEPS ...): one static library from every .cpp
# under the folder (recursively, except folders that are libraries of their own).
# A folder with no sources yet becomes an interface library so dependents link.
function(qrytide_library name folder)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
  # Leave out sources of sub-folders declared as libraries of their own (declare
  # those first).
  get_property(_own GLOBAL PROPERTY QRYTIDE_LIBRARY_FOLDERS)
  foreach(_sub IN LISTS _own)
    list(FILTER _srcs EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${_sub}/")
  endforeach()
  set_property(GLOBAL APPEND PROPERTY QRYTIDE_LIBRARY_FOLDERS ${folder})
  set(_target qrytide_${name})
  if(_srcs)
    add_library(${_target} STATIC ${_srcs})
    target_include_directories(${_target} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${_target} PUBLIC ${ARG_DEPS})
    target_precompile_headers(${_target} REUSE_FROM qrytide_pch)
    set_property(TARGET ${_target} PROPERTY JOB_POOL_COMPILE heavy)
  else()
    add_library(${_target} INTERFACE)
    target_include_directories(${_target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${_target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# qrytide_tests(<label> <folder> [LOCK <resource>] DEPS ...): one GoogleTest
# binary from every *_test.cpp under tests/<folder>, its cases registered with
# ctest under <label>; with LOCK no two of its cases run at once.
function(qrytide_tests label folder)
  cmake_parse_arguments(ARG "" "LOCK" "DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*_test.cpp)
  if(NOT _srcs)
    return()
  endif()
  string(REPLACE "/" "_" _name ${folder})
  set(_target test_${_name})
  add_executable(${_target} ${_srcs})
  target_link_libraries(${_target} PRIVATE ${ARG_DEPS} qrytide_test_main qrytide_test_support GTest::gtest GTest::gmock)
  qrytide_test_code(${_target})
  qrytide_unity_groups(${_target} ${_srcs})
  set_property(TARGET ${_target} PROPERTY JOB_POOL_COMPILE heavy)
  if(TARGET qrytide_qemu_shim)
    target_sources(${_target} PRIVATE $<TARGET_OBJECTS:qrytide_qemu_shim>)
    target_link_options(${_target} PRIVATE -Wl,--wrap=__getsockopt64)
  endif()
  set(_props LABELS ${label})
  if(ARG_LOCK)
    list(APPEND _props RESOURCE_LOCK ${ARG_LOCK})
  endif()
  gtest_discover_tests(${_target}
    PROPERTIES ${_props}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DISCOVERY_TIMEOUT 60)
endfunction()

# qrytide_test_code(<target>): the tests' own code is built with
# QRYTIDE_TEST_OPTIONS (tests/CMakeLists.txt) and the precompiled header made
# with the same options.
function(qrytide_test_code target)
  target_compile_options(${target} PRIVATE ${QRYTIDE_TEST_OPTIONS})
  target_precompile_headers(${target} REUSE_FROM ${QRYTIDE_TEST_PCH})
endfunction()

# qrytide_unity_groups(<target> <sources...>): with QRYTIDE_UNITY_BATCH above 1,
# the sources are compiled a few to a unit: the files of each folder, in name
# order, are cut into ceil(count / batch) runs of near-equal length. A file
# added to a folder moves a file or two between that folder's units and
# changes no other folder's. A file that cannot share a unit sets
# SKIP_UNITY_BUILD_INCLUSION (or any per-file compile option).
function(qrytide_unity_groups target)
  if(NOT QRYTIDE_UNITY_BATCH GREATER 1)
    return()
  endif()
  set(_srcs ${ARGN})
  list(SORT _srcs)
  set(_dirs "")
  foreach(_src IN LISTS _srcs)
    get_filename_component(_dir ${_src} DIRECTORY)
    list(APPEND _dirs ${_dir})
  endforeach()
  list(REMOVE_DUPLICATES _dirs)
  foreach(_dir IN LISTS _dirs)
    set(_in ${_srcs})
    list(FILTER _in INCLUDE REGEX "^${_dir}/[^/]+$")
    list(LENGTH _in _n)
    math(EXPR _units "(${_n} + ${QRYTIDE_UNITY_BATCH} - 1) / ${QRYTIDE_UNITY_BATCH}")
    file(RELATIVE_PATH _rel ${CMAKE_SOURCE_DIR} ${_dir})
    string(MAKE_C_IDENTIFIER "${_rel}" _group)
    set(_i 0)
    foreach(_src IN LISTS _in)
      math(EXPR _unit "${_i} * ${_units} / ${_n}")
      set_property(SOURCE ${_src} PROPERTY UNITY_GROUP ${_group}_${_unit})
      math(EXPR _i "${_i} + 1")
    endforeach()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # In a unit every file is an included one, and g++ then takes a coroutine
  # frame of a test's unnamed-namespace lambda for a header's type with a
  # member of no linkage; compiled alone the same file raises nothing.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()
