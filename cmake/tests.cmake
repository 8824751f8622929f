# What every GoogleTest executable of kestrom_library() gets beside its
# sources: the optimisation of its own code, one precompiled GoogleTest
# header shared by all of them, and the label and bounds of the tests that
# boot a guest. docs/build.md has the figures behind the choices.

# In the sanitised Debug build the tests' own objects (GoogleTest's macros
# expanded in every test body) cost most of the build's CPU at -O1 and half
# of that at -O0, while the suite spends its time in the libraries and the
# outside tools; the libraries stay optimised (KESTROM_LIBRARY_OPT).
set(KESTROM_TEST_OPT -O0 CACHE STRING
    "Optimisation of the test executables' own sources in the build types of KESTROM_TEST_OPT_TYPES (empty: as the libraries)")
# The build types whose test code KESTROM_TEST_OPT applies to. scripts/test
# names RelWithDebInfo for its tree of the host tool as users build it: there
# only the tool's own objects need the release flags, and the end-to-end
# tests' object compiled at -O2 cost four times its CPU at -O0.
set(KESTROM_TEST_OPT_TYPES Debug CACHE STRING "Build types whose test code is compiled at KESTROM_TEST_OPT")
set(kestrom_test_opt "")
if(KESTROM_TEST_OPT_TYPES)
  string(REPLACE ";" "," kestrom_test_opt_types "${KESTROM_TEST_OPT_TYPES}")
  set(kestrom_test_opt "$<$<CONFIG:${kestrom_test_opt_types}>:${KESTROM_TEST_OPT}>")
endif()
option(KESTROM_TEST_PCH "Precompile <gtest/gtest.h> once for all test executables" ON)
option(KESTROM_TEST_PIE "Link the test executables position-independent (slower to start)" OFF)
set(KESTROM_GUEST_TIMEOUT 900 CACHE STRING "Seconds a test that boots a guest may take")
# Test sources compiled together into one object, to share the parsing and
# the template code (the standard library's, GoogleTest's, the helpers')
# that each object instantiates and compiles again. A source joins a batch
# only if its file-local code sits in a namespace named after the file
# (kestrom_test_unity_ready); any other is compiled on its own, so a new
# file never breaks a batch (docs/build.md). Batches are filled by source
# size: a compile's memory grows with the source it reads (about 0.3 GB
# plus 3.3 MB per KB), so KESTROM_TEST_UNITY_KB bounds the peak where a
# count of files would not, and many small files share one object.
set(KESTROM_TEST_UNITY ON CACHE STRING "Compile test sources together into unity objects (0 or OFF: one object per source)")
set(KESTROM_TEST_UNITY_KB 400 CACHE STRING "KB of test sources per unity object at most")
set(KESTROM_TEST_UNITY_FILES 24 CACHE STRING "Test sources per unity object at most")

# A batch that large takes about 1.7 GB to compile, five times a library
# object, so the test objects compile in a Ninja pool of their own, as
# many at once as the memory free at configure time holds with two
# gigabytes left for the library objects and links beside them: -j as many
# as cores then never runs out of memory.
# KESTROM_TEST_OBJECT_JOBS, when given, sets the pool's size instead.
function(kestrom_test_object_pool)
  math(EXPR peak "300 + ${KESTROM_TEST_UNITY_KB} * 33 / 10")
  set(free 0)
  if(EXISTS /proc/meminfo)
    file(STRINGS /proc/meminfo line REGEX "^MemAvailable:")
    if(line MATCHES "([0-9]+) kB")
      math(EXPR free "${CMAKE_MATCH_1} / 1024")
    endif()
  endif()
  if(free EQUAL 0)
    cmake_host_system_information(RESULT free QUERY AVAILABLE_PHYSICAL_MEMORY)
  endif()
  math(EXPR jobs "(${free} - 2048) / ${peak}")
  if(jobs LESS 1)
    set(jobs 1)
  endif()
  if(KESTROM_TEST_OBJECT_JOBS)
    set(jobs ${KESTROM_TEST_OBJECT_JOBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS kestrom_test_objects=${jobs})
endfunction()
kestrom_test_object_pool()

# The donor of the shared precompiled header: compiled as the test
# executables are (position-independent executable code, the same warnings,
# optimisation and GoogleTest definitions), since GCC uses a precompiled
# header only under the options it was made with. KESTROM_TEST_DATA_DIR,
# which differs per executable, is left out: GoogleTest never reads it.
function(kestrom_test_pch_donor)
  if(TARGET kestrom_test_pch)
    return()
  endif()
  set(main ${PROJECT_BINARY_DIR}/kestrom_test_pch.cpp)
  if(NOT EXISTS ${main})
    file(WRITE ${main} "int main() { return 0; }\n")
  endif()
  add_executable(kestrom_test_pch ${main})
  target_compile_options(kestrom_test_pch PRIVATE ${KESTROM_WARNINGS} ${kestrom_test_opt})
  target_link_libraries(kestrom_test_pch PRIVATE GTest::gmock GTest::gtest)
  target_precompile_headers(kestrom_test_pch PRIVATE ${KESTROM_STD_INSTANCES_HEADER} <gtest/gtest.h>
                            ${KESTROM_GTEST_INSTANCES_HEADER})
  kestrom_pch_ccache(kestrom_test_pch)
endfunction()

# The standard library's most used instantiations, declared extern in every
# precompiled header ahead of anything that could instantiate them, and
# compiled once into a library that every target reading those headers links
# (common/std_instances.h says which). At -O0 with both sanitizers every
# object compiled its own copy of each member it called (docs/build.md).
# libkestrom.so keeps its copy to itself (host/CMakeLists.txt), so the
# instantiations widen nothing it exports.
option(KESTROM_STD_INSTANCES "Compile the standard library's most used instantiations once" ON)
set(KESTROM_STD_INSTANCES_HEADER "")
if(KESTROM_STD_INSTANCES)
  set(KESTROM_STD_INSTANCES_HEADER ${PROJECT_SOURCE_DIR}/common/std_instances.h)
endif()

# The library `kestrom_<kind>_instances` of instantiations compiled once
# from `source` (linking the further libraries given), made at its first use.
function(kestrom_instances_library kind source)
  if(TARGET kestrom_${kind}_instances OR NOT KESTROM_STD_INSTANCES)
    return()
  endif()
  add_library(kestrom_${kind}_instances STATIC ${PROJECT_SOURCE_DIR}/${source})
  target_compile_options(kestrom_${kind}_instances PRIVATE ${KESTROM_WARNINGS})
  target_include_directories(kestrom_${kind}_instances PRIVATE ${PROJECT_SOURCE_DIR})
  if(ARGN)
    target_link_libraries(kestrom_${kind}_instances PRIVATE ${ARGN})
  endif()
endfunction()

function(kestrom_std_instances_library)
  kestrom_instances_library(std common/std_instances/std_instances.cpp)
endfunction()

# A target whose sources read the declarations of `kind` (std, gtest)
# links the one copy.
function(kestrom_link_instances target kind)
  if(KESTROM_STD_INSTANCES)
    cmake_language(CALL kestrom_${kind}_instances_library)
    target_link_libraries(${target} PRIVATE kestrom_${kind}_instances)
  endif()
endfunction()

# The same for GoogleTest's comparison helpers over the pairs of types the
# tests compare most, its printers and message parts (testing/gtest_instances.h),
# and the standard library's regular expression and random engines the tests
# use (testing/test_std_instances.h), read by the tests' precompiled header
# after GoogleTest's own. One library holds both copies.
set(KESTROM_GTEST_INSTANCES_HEADER "")
if(KESTROM_STD_INSTANCES)
  set(KESTROM_GTEST_INSTANCES_HEADER ${PROJECT_SOURCE_DIR}/testing/gtest_instances.h
                                     ${PROJECT_SOURCE_DIR}/testing/test_std_instances.h)
endif()

function(kestrom_gtest_instances_library)
  kestrom_instances_library(gtest testing/gtest_instances/gtest_instances.cpp GTest::gtest)
  if(TARGET kestrom_gtest_instances)
    target_sources(kestrom_gtest_instances PRIVATE
                   ${PROJECT_SOURCE_DIR}/testing/gtest_instances/test_std_instances.cpp)
  endif()
endfunction()

# The standard headers most library sources read, parsed once into a header
# every library's C++ sources share (KESTROM_LIBRARY_PCH): parsing them was
# a quarter of a library object's CPU. Only the standard library goes in
# (with the declarations above, of the bottom folder, which every folder may
# include), so that the folders' own include rules still see every project
# include.
option(KESTROM_LIBRARY_PCH "Precompile the common standard headers once for all libraries" ON)
set(KESTROM_LIBRARY_PCH_HEADERS ${KESTROM_STD_INSTANCES_HEADER}
  <algorithm> <array> <atomic> <cerrno> <cstddef> <cstdint> <cstdio> <cstdlib> <cstring>
  <functional> <limits> <list> <map> <memory> <mutex> <new> <optional> <ostream> <set>
  <span> <string> <string_view> <system_error> <tuple> <type_traits> <unordered_map>
  <utility> <vector>)

# The donor of the libraries' precompiled header: a static library compiled
# as kestrom_library() compiles every library (position-independent code,
# the same warnings and options).
function(kestrom_library_pch_donor)
  if(TARGET kestrom_library_pch)
    return()
  endif()
  set(source ${PROJECT_BINARY_DIR}/kestrom_library_pch.cpp)
  if(NOT EXISTS ${source})
    file(WRITE ${source} "namespace { [[maybe_unused]] int kestrom_library_pch = 0; }\n")
  endif()
  add_library(kestrom_library_pch STATIC ${source})
  target_compile_options(kestrom_library_pch PRIVATE ${KESTROM_WARNINGS})
  target_precompile_headers(kestrom_library_pch PRIVATE ${KESTROM_LIBRARY_PCH_HEADERS})
  kestrom_pch_ccache(kestrom_library_pch)
endfunction()

# The donor of the fuzz replay harnesses' precompiled header: the same
# standard headers, compiled as those harnesses are (test code: position-
# independent executable code at KESTROM_TEST_OPT). Parsing was over half of
# a harness object's CPU once its code was compiled at -O0.
function(kestrom_fuzz_pch_donor)
  if(TARGET kestrom_fuzz_pch)
    return()
  endif()
  set(main ${PROJECT_BINARY_DIR}/kestrom_fuzz_pch.cpp)
  if(NOT EXISTS ${main})
    file(WRITE ${main} "int main() { return 0; }\n")
  endif()
  add_executable(kestrom_fuzz_pch ${main})
  target_compile_options(kestrom_fuzz_pch PRIVATE ${KESTROM_WARNINGS} ${kestrom_test_opt})
  target_precompile_headers(kestrom_fuzz_pch PRIVATE ${KESTROM_LIBRARY_PCH_HEADERS})
  kestrom_pch_ccache(kestrom_fuzz_pch)
endfunction()

# A fuzz replay harness (or another program compiled as test code without
# GoogleTest) reads that header.
function(kestrom_fuzz_options target)
  target_compile_options(${target} PRIVATE ${kestrom_test_opt})
  if(KESTROM_LIBRARY_PCH)
    kestrom_fuzz_pch_donor()
    target_precompile_headers(${target} REUSE_FROM kestrom_fuzz_pch)
    kestrom_pch_ccache(${target})
    kestrom_link_instances(${target} std)
  endif()
endfunction()

# A library's C++ sources read the shared precompiled header.
function(kestrom_library_options target)
  if(KESTROM_LIBRARY_PCH)
    kestrom_library_pch_donor()
    target_precompile_headers(${target} REUSE_FROM kestrom_library_pch)
    kestrom_pch_ccache(${target})
    kestrom_link_instances(${target} std)
  endif()
endfunction()

# ccache caches a compile that reads a precompiled header only with this
# sloppiness (it cannot see the header's macros or time stamps).
function(kestrom_pch_ccache target)
  if(KESTROM_CCACHE)
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros;${KESTROM_CCACHE}")
  endif()
endfunction()

# The tests of a GoogleTest executable, listed when ctest starts (the names
# are known only once the executable lists them; scripts/test-register
# lists them again whenever the executable is newer than its last list).
# Consecutive tests of one program, across its suites, share a ctest entry,
# which runs up to KESTROM_TEST_GROUP_SIZE of them in one process: a
# sanitised test program
# spends more CPU starting and ending than most tests spend running. Each
# test's result and time still come back on their own (scripts/test-times
# reads the entries' GoogleTest reports), and KESTROM_TESTS_ALONE=1 in the
# environment of ctest registers every test alone, under its own name.
#
# Every entry takes one `cpus` slot: scripts/test hands ctest one slot per
# core and runs more entries than cores at once, so a test that mostly
# waits (a timeout, a broadcast, a daemon, another process's lock) does not
# keep a test that computes from a core. Those that wait are named in
# cmake/waiting-tests.txt, take a `waits` slot instead and run alone; a
# test missing there only takes a core it may not need. Without a resource
# file (a plain `ctest -j N`) ctest ignores the slots.
#
# Tests that boot a guest under qemu (testing/guest_vm.h) have "Guest" in
# their name. They run alone and get the label `guest` beside their
# library's, a time bound of their own and a high cost: ctest starts them
# first, so one long boot is not left running alone at the end of a
# two-core run. Tests against real servers (smbd, nfs-ganesha) start them
# in network and mount namespaces of their own, so they run alone but
# beside any other test, their own kind included. cmake/alone-tests.txt names the tests that need
# a process of their own, and gives the long tests' measured seconds: one
# of KESTROM_TEST_ALONE_SECONDS or more runs alone, a shorter one shares
# the entry before it while the entry's known seconds stay within
# KESTROM_TEST_GROUP_SECONDS, which keeps an entry (and so the tail of a
# two-core run) short.
set(KESTROM_TEST_GROUP_SIZE 16 CACHE STRING "Consecutive GoogleTest tests of one program run in one process at most (1: each alone)")
set(KESTROM_TEST_GROUP_SECONDS 30 CACHE STRING "Known seconds of the tests one ctest entry runs, at most")
set(KESTROM_TEST_ALONE_SECONDS 10 CACHE STRING "A test timed at this many seconds or more runs in an entry of its own")
foreach(list waiting-tests.txt alone-tests.txt)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${CMAKE_CURRENT_LIST_DIR}/${list})
endforeach()
set(KESTROM_TEST_LISTS_DIR ${CMAKE_CURRENT_LIST_DIR})
# The interpreter of the scripts ctest starts (the registration of every
# program, the docs checks): the one scripts/install-deps installs, not the
# first on PATH, where a version manager's shim costs 0.2 s of CPU a start
# against 0.02 s (scripts/test-cpu keeps the tests' own PATH clear of them).
if(EXISTS /usr/bin/python3)
  set(KESTROM_PYTHON3 /usr/bin/python3)
else()
  find_program(KESTROM_PYTHON3 python3 REQUIRED)
endif()

# A sanitised binary on a loaded two-core machine can take longer than the
# default five seconds to list its tests, and ctest then runs none.
function(kestrom_discover_tests target label)
  set(exe $<TARGET_FILE:${target}>)
  set(dir ${CMAKE_CURRENT_BINARY_DIR})
  set(grouped ${dir}/${target}_tests.cmake)
  set(alone ${dir}/${target}_tests_alone.cmake)
  set(register ${PROJECT_SOURCE_DIR}/scripts/test-register)
  file(GENERATE OUTPUT ${dir}/${target}_include.cmake CONTENT
"set(exe [==[${exe}]==])
if(NOT EXISTS \"\${exe}\")
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
  return()
endif()
set(stale FALSE)
foreach(input \"\${exe}\" \"\${CMAKE_CURRENT_LIST_FILE}\" [==[${register}]==] [==[${KESTROM_TEST_LISTS_DIR}/waiting-tests.txt]==] [==[${KESTROM_TEST_LISTS_DIR}/alone-tests.txt]==])
  if(NOT EXISTS [==[${alone}]==] OR NOT EXISTS [==[${grouped}]==] OR NOT [==[${grouped}]==] IS_NEWER_THAN \"\${input}\")
    set(stale TRUE)
  endif()
endforeach()
if(stale)
  execute_process(COMMAND [==[${KESTROM_PYTHON3}]==] [==[${register}]==]
    --executable \"\${exe}\" --executor [==[${PROJECT_SOURCE_DIR}/scripts/test-cpu]==]
    --workdir [==[${dir}]==] --label ${label} --out [==[${grouped}]==] --alone-out [==[${alone}]==]
    --xml-dir [==[${PROJECT_BINARY_DIR}/test-groups]==]
    --waiting [==[${KESTROM_TEST_LISTS_DIR}/waiting-tests.txt]==] --alone [==[${KESTROM_TEST_LISTS_DIR}/alone-tests.txt]==]
    --group-size ${KESTROM_TEST_GROUP_SIZE} --group-seconds ${KESTROM_TEST_GROUP_SECONDS}
    --alone-seconds ${KESTROM_TEST_ALONE_SECONDS} --timeout 600 --guest-timeout ${KESTROM_GUEST_TIMEOUT} --list-timeout 60
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR \"listing the tests of \${exe} failed (\${result})\")
  endif()
endif()
if(\"\$ENV{KESTROM_TESTS_ALONE}\")
  include([==[${alone}]==])
else()
  include([==[${grouped}]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${dir}/${target}_include.cmake)
endfunction()

# The same slot for the tests of add_test() (a program run once, a
# filtered GoogleTest run) in the calling folder: called at the end of a
# folder's CMakeLists.txt that adds such tests.
function(kestrom_test_slots)
  get_property(tests DIRECTORY PROPERTY TESTS)
  foreach(t IN LISTS tests)
    if(t IN_LIST KESTROM_WAITING_TESTS)
      set_tests_properties(${t} PROPERTIES RESOURCE_GROUPS waits:1)
    else()
      set_tests_properties(${t} PROPERTIES RESOURCE_GROUPS cpus:1)
    endif()
  endforeach()
endfunction()

# Whether a test source can share a unity object: its code in
# `namespace <file stem> {`, no anonymous namespace, and no using-directive
# before that namespace opens, where it would reach the files after it in
# the batch.
function(kestrom_test_unity_ready source out)
  file(READ ${source} text)
  get_filename_component(stem ${source} NAME_WE)
  set(ready OFF)
  string(REGEX MATCH "\n[ \t]*namespace ${stem} {" opening "${text}")
  if(opening AND NOT text MATCHES "\n[ \t]*namespace {")
    string(FIND "${text}" "${opening}" at)
    string(SUBSTRING "${text}" 0 ${at} head)
    if(NOT head MATCHES "\n[ \t]*using namespace ")
      set(ready ON)
    endif()
  endif()
  set(${out} ${ready} PARENT_SCOPE)
endfunction()

# The unity batches of a test executable: its ready sources, largest first,
# each into the first batch that still has room for it (at most
# KESTROM_TEST_UNITY_KB of source and KESTROM_TEST_UNITY_FILES files); a source
# larger than the bound has a batch of its own.
function(kestrom_test_unity_batches target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  math(EXPR limit "${KESTROM_TEST_UNITY_KB} * 1024")
  set(entries "")
  foreach(source IN LISTS sources)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${dir})
    if(path MATCHES "\\.cpp$")
      kestrom_test_unity_ready(${path} ready)
      if(ready)
        file(SIZE ${path} size)
        # Zero-padded, so that the text order is the size order.
        string(LENGTH "${size}" digits)
        math(EXPR pad "12 - ${digits}")
        string(REPEAT "0" ${pad} zeros)
        list(APPEND entries "${zeros}${size}|${source}")
      else()
        set_source_files_properties(${source} TARGET_DIRECTORY ${target}
                                    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endif()
  endforeach()
  kestrom_unity_pack(${target} "${entries}" ${limit} ${KESTROM_TEST_UNITY_FILES} "")
endfunction()

# The listener that logs each test's CPU when several run in one process
# (testing/gtest_cpu): compiled once, its object linked into every test
# program, where it sets itself up before main().
function(kestrom_test_cpu_listener)
  if(TARGET kestrom_test_cpu)
    return()
  endif()
  add_library(kestrom_test_cpu OBJECT ${PROJECT_SOURCE_DIR}/testing/gtest_cpu/cpu_listener.cpp)
  target_compile_options(kestrom_test_cpu PRIVATE ${KESTROM_WARNINGS} ${kestrom_test_opt})
  target_link_libraries(kestrom_test_cpu PRIVATE GTest::gtest)
endfunction()

# GCC's AddressSanitizer moves memory for uninstrumented libraries a byte
# at a time (testing/asan_memmove): the test programs of such a build get
# a memmove of their own that makes the same checks and moves with the C
# library's. Compiled without the sanitizers and builtins, so that it never
# calls itself.
function(kestrom_asan_memmove target)
  if(NOT KESTROM_SANITIZE OR KESTROM_FUZZ OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  if(NOT TARGET kestrom_asan_memmove)
    add_library(kestrom_asan_memmove OBJECT ${PROJECT_SOURCE_DIR}/testing/asan_memmove/asan_memmove.cpp)
    target_compile_options(kestrom_asan_memmove PRIVATE ${KESTROM_WARNINGS} -O2 -fno-sanitize=all -fno-builtin
                           -fno-omit-frame-pointer)
  endif()
  target_link_libraries(${target} PRIVATE kestrom_asan_memmove)
  # Exported, so that the shared libraries' calls find it before the
  # runtime's.
  target_link_options(${target} PRIVATE -Wl,--export-dynamic-symbol=memmove)
endfunction()

# The tools the tests run in a form of their own (testing/tool_shims), in
# the build folder's testing/tool-shims, which scripts/test-cpu puts first
# on PATH: the preloaded library is built without the sanitizers, since the
# tools it goes into are not.
function(kestrom_tool_shims)
  if(TARGET kestrom_tool_shims)
    return()
  endif()
  set(src ${PROJECT_SOURCE_DIR}/testing/tool_shims)
  set(out ${PROJECT_BINARY_DIR}/testing/tool-shims)
  add_custom_command(
    OUTPUT ${out}/image_table_writes.so ${out}/sgdisk ${out}/sfdisk
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out}
    COMMAND ${CMAKE_C_COMPILER} -shared -fPIC -O2 -Wall -Werror -o ${out}/image_table_writes.so
            ${src}/image_table_writes.c
    COMMAND ${CMAKE_COMMAND} -E copy ${src}/table_tool ${out}/sgdisk
    COMMAND ${CMAKE_COMMAND} -E copy ${src}/table_tool ${out}/sfdisk
    DEPENDS ${src}/image_table_writes.c ${src}/table_tool
    VERBATIM)
  add_custom_target(kestrom_tool_shims ALL DEPENDS ${out}/image_table_writes.so ${out}/sgdisk ${out}/sfdisk)
endfunction()

# Any GoogleTest executable: its own code's optimisation, the unity batches,
# the shared precompiled header, and scripts/test-cpu in front of each of its
# tests, which records the test's CPU when KESTROM_TEST_CPU_LOG is set (it
# must come before gtest_discover_tests, which reads the launcher then).
function(kestrom_test_options target)
  target_compile_options(${target} PRIVATE ${kestrom_test_opt})
  set_property(TARGET ${target} PROPERTY JOB_POOL_COMPILE kestrom_test_objects)
  # Position-dependent: a sanitised test executable carries millions of
  # relative relocations (the sanitizers' data about every global and
  # check), which a position-independent one applies at every start, ctest
  # starting it once per test. ThreadSanitizer wants its executables
  # position-independent.
  if(NOT KESTROM_TEST_PIE AND NOT KESTROM_TSAN AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
    target_link_options(${target} PRIVATE -no-pie)
  endif()
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR ${PROJECT_SOURCE_DIR}/scripts/test-cpu)
  kestrom_test_cpu_listener()
  target_link_libraries(${target} PRIVATE kestrom_test_cpu)
  kestrom_asan_memmove(${target})
  kestrom_tool_shims()
  add_dependencies(${target} kestrom_tool_shims)
  if(KESTROM_TEST_UNITY)
    kestrom_test_unity_batches(${target})
  endif()
  if(KESTROM_TEST_PCH)
    kestrom_test_pch_donor()
    target_precompile_headers(${target} REUSE_FROM kestrom_test_pch)
    kestrom_pch_ccache(${target})
    kestrom_link_instances(${target} std)
    kestrom_link_instances(${target} gtest)
  endif()
endfunction()
