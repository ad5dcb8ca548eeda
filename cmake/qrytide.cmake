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
    qrytide_unity_groups(${_target} ${QRYTIDE_LIBRARY_UNITY_BATCH} ${_srcs})
  else()
    add_library(${_target} INTERFACE)
    target_include_directories(${_target} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${_target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# qrytide_tests(<label> <folder> [LOCK <resource>] DEPS ...): one GoogleTest
# binary from every *_test.cpp under tests/<folder>, its cases registered with
# ctest under <label>; with LOCK no two of its cases run at once.
# With QRYTIDE_ONE_TEST_PROGRAM the folder's files join test_all instead
# (qrytide_test_program).
function(qrytide_tests label folder)
  cmake_parse_arguments(ARG "" "LOCK" "DEPS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*_test.cpp)
  if(NOT _srcs)
    return()
  endif()
  if(QRYTIDE_ONE_TEST_PROGRAM)
    set_property(GLOBAL APPEND PROPERTY QRYTIDE_TEST_FOLDERS "${label},${folder},${ARG_LOCK}")
    set_property(GLOBAL APPEND PROPERTY QRYTIDE_TEST_SOURCES ${_srcs})
    set_property(GLOBAL APPEND PROPERTY QRYTIDE_TEST_DEPS ${ARG_DEPS})
    return()
  endif()
  qrytide_folder_cases(${folder} _unused)
  string(REPLACE "/" "_" _name ${folder})
  set(_target test_${_name})
  add_executable(${_target} ${_srcs})
  qrytide_test_target(${_target} ${_srcs} DEPS ${ARG_DEPS})
  qrytide_discover(${_target} ${label} "${ARG_LOCK}")
endfunction()

# qrytide_test_target(<target> <sources...> DEPS ...): what every test program
# is made of.
function(qrytide_test_target target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} qrytide_test_main qrytide_test_support GTest::gtest GTest::gmock)
  qrytide_test_code(${target})
  qrytide_unity_groups(${target} ${QRYTIDE_TEST_UNITY_BATCH} ${ARG_UNPARSED_ARGUMENTS})
  set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE heavy)
  if(TARGET qrytide_qemu_shim)
    target_sources(${target} PRIVATE $<TARGET_OBJECTS:qrytide_qemu_shim>)
    target_link_options(${target} PRIVATE -Wl,--wrap=__getsockopt64)
  endif()
endfunction()

# qrytide_discover(<target> <label> <lock>): registers the program's cases with
# ctest under the label, and with a lock when one is given.
function(qrytide_discover target label lock)
  set(_props LABELS ${label})
  if(lock)
    list(APPEND _props RESOURCE_LOCK ${lock})
  endif()
  gtest_discover_tests(${target}
    PROPERTIES ${_props}
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    DISCOVERY_TIMEOUT 60)
endfunction()

# qrytide_folder_cases(<folder> <out>): the cases of the folder's sources, from
# their TEST, TEST_F and TEST_P lines, as gtest filter patterns: Suite.Test, or
# */Suite.Test/* for a parameterised one. A suite name that another folder
# defines too stops the configure: in one program (the MIPS build) a suite is
# one fixture, and gtest would fail every case of one of them at run time.
# Every build checks it, so the clash shows on the host.
function(qrytide_folder_cases folder out)
  set(_name "[A-Za-z0-9_]+")
  set(_gap "[ \t\r\n]*")
  file(GLOB_RECURSE _files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${folder}/*_test.cpp)
  set(_patterns "")
  foreach(_file IN LISTS _files)
    file(READ ${_file} _text)
    string(REGEX MATCHALL "TEST(_F|_P)?\\(${_gap}${_name}${_gap},${_gap}${_name}" _cases "${_text}")
    foreach(_case IN LISTS _cases)
      string(REGEX REPLACE "^TEST(_F|_P)?\\(|[ \t\r\n]" "" _parts "${_case}")
      string(REPLACE "," ";" _parts "${_parts}")
      list(GET _parts 0 _suite)
      list(GET _parts 1 _test)
      get_property(_owner GLOBAL PROPERTY QRYTIDE_SUITE_${_suite})
      if(_owner AND NOT _owner STREQUAL folder)
        message(FATAL_ERROR "test suite ${_suite} is defined in tests/${_owner} and tests/${folder}: "
          "the MIPS build links both into one program, where a suite name belongs to one folder")
      endif()
      set_property(GLOBAL PROPERTY QRYTIDE_SUITE_${_suite} ${folder})
      if(_case MATCHES "^TEST_P")
        list(APPEND _patterns "*/${_suite}.${_test}/*")
      else()
        list(APPEND _patterns "${_suite}.${_test}")
      endif()
    endforeach()
  endforeach()
  set(${out} "${_patterns}" PARENT_SCOPE)
endfunction()

# qrytide_case_list(<file> <out>): the Suite.Test lines of a list file
# (comments start with #).
function(qrytide_case_list file out)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
  file(STRINGS ${file} _lines REGEX "^[A-Za-z0-9_]+\\.[A-Za-z0-9_]+$")
  set(${out} "${_lines}" PARENT_SCOPE)
endfunction()

# qrytide_suite_tests(<target> <label> <lock> <cases> <skip> <alone>): registers
# the cases (qrytide_folder_cases patterns) with ctest one suite a process,
# under the label and with the lock when one is given. Each test writes its
# gtest report to gtest-results/<name>.xml, which scripts/test counts cases
# from. The cases of <skip> are left out; those of <alone> (they set
# process-wide state before its first use) run in a process each.
function(qrytide_suite_tests target label lock cases skip alone)
  set(_props LABELS ${label})
  if(lock)
    list(APPEND _props RESOURCE_LOCK ${lock})
  endif()
  set(_suites "")
  foreach(_pattern IN LISTS cases)
    string(REGEX REPLACE "^\\*/|/\\*$" "" _case "${_pattern}")
    if(_case IN_LIST skip)
      continue()
    endif()
    if(_case IN_LIST alone)
      set(_name ${_case})
    else()
      string(REGEX REPLACE "\\..*" "" _name "${_case}")
    endif()
    list(APPEND _suites ${_name})
    set_property(GLOBAL APPEND PROPERTY QRYTIDE_SUITE_CASES_${_name} "${_pattern}")
  endforeach()
  list(REMOVE_DUPLICATES _suites)
  foreach(_name IN LISTS _suites)
    get_property(_patterns GLOBAL PROPERTY QRYTIDE_SUITE_CASES_${_name})
    list(JOIN _patterns ":" _filter)
    add_test(NAME ${_name} COMMAND ${target} --gtest_filter=${_filter}
      --gtest_output=xml:${CMAKE_BINARY_DIR}/gtest-results/${_name}.xml
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
    set_tests_properties(${_name} PROPERTIES ${_props})
  endforeach()
endfunction()

# qrytide_test_program(): with QRYTIDE_ONE_TEST_PROGRAM (the MIPS build) every
# folder's tests are linked into one program, test_all. There every link
# optimises the library code it takes in again (link-time optimisation), so
# one program costs one such link instead of one per folder. Each folder's
# cases are registered under its label and lock, a suite to a process: under
# emulation a process pays for translating all the code it runs, which a
# process per case paid again for each case (qrytide_suite_tests).
function(qrytide_test_program)
  get_property(_folders GLOBAL PROPERTY QRYTIDE_TEST_FOLDERS)
  if(NOT _folders)
    return()
  endif()
  get_property(_srcs GLOBAL PROPERTY QRYTIDE_TEST_SOURCES)
  get_property(_deps GLOBAL PROPERTY QRYTIDE_TEST_DEPS)
  list(REMOVE_DUPLICATES _deps)
  add_executable(test_all ${_srcs})
  qrytide_test_target(test_all ${_srcs} DEPS ${_deps})
  qrytide_case_list(${CMAKE_SOURCE_DIR}/tests/qemu-skip.txt _skip)
  qrytide_case_list(${CMAKE_SOURCE_DIR}/tests/own-process.txt _alone)
  foreach(_entry IN LISTS _folders)
    string(REPLACE "," ";" _entry "${_entry}")
    list(GET _entry 0 _label)
    list(GET _entry 1 _folder)
    list(LENGTH _entry _n)
    set(_lock "")
    if(_n GREATER 2)
      list(GET _entry 2 _lock)
    endif()
    qrytide_folder_cases(${_folder} _cases)
    qrytide_suite_tests(test_all ${_label} "${_lock}" "${_cases}" "${_skip}" "${_alone}")
  endforeach()
endfunction()

# qrytide_test_code(<target>): the tests' own code is built with
# QRYTIDE_TEST_OPTIONS (tests/CMakeLists.txt) and the precompiled header made
# with the same options.
function(qrytide_test_code target)
  target_compile_options(${target} PRIVATE ${QRYTIDE_TEST_OPTIONS})
  target_precompile_headers(${target} REUSE_FROM ${QRYTIDE_TEST_PCH})
endfunction()

# qrytide_unity_groups(<target> <batch> <sources...>): with a batch above 1,
# the sources are compiled a few to a unit: the files of each folder, in name
# order, are cut into ceil(count / batch) runs of near-equal length. A file
# added to a folder moves a file or two between that folder's units and
# changes no other folder's. A file that cannot share a unit sets
# SKIP_UNITY_BUILD_INCLUSION (or any per-file compile option).
function(qrytide_unity_groups target batch)
  if(NOT batch GREATER 1)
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
    math(EXPR _units "(${_n} + ${batch} - 1) / ${batch}")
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
