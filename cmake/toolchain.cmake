# Compiler launcher, linker and flags shared by every target.

find_program(KESTROM_CCACHE ccache)
if(KESTROM_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER ${KESTROM_CCACHE})
  set(CMAKE_CXX_COMPILER_LAUNCHER ${KESTROM_CCACHE})
endif()

find_program(KESTROM_MOLD mold)
find_program(KESTROM_LLD ld.lld)
if(KESTROM_MOLD)
  add_link_options(-fuse-ld=mold)
elseif(KESTROM_LLD)
  add_link_options(-fuse-ld=lld)
endif()

# Source locations (error location ids, assertion texts) and ccache hits must
# not depend on the folder of the checkout.
add_compile_options(
  -ffile-prefix-map=${PROJECT_SOURCE_DIR}/=
  -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)

if(KESTROM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KESTROM_FUZZ needs clang (libFuzzer): configure with "
                        "-DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14")
  endif()
  # Every library carries the coverage hooks; only the fuzz targets link
  # libFuzzer's own main (fuzz/CMakeLists.txt adds -fsanitize=fuzzer there).
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined
                      -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(KESTROM_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # GCC gives every check of UndefinedBehaviorSanitizer a record of its
  # source location and types for the runtime's message, and AddressSanitizer
  # then guards each record as a global of the program: 586,000 of them in
  # the host tool, 77 of its 85 MB of data, registered at every start and
  # scanned for leaks at every exit, and the calls that pass them are a
  # third of a test object's code. Trapping keeps every check (the vptr and
  # division checks still go through the runtime) and stops at the failing
  # one; AddressSanitizer's report of the trap (ASAN_OPTIONS handle_sigill,
  # scripts/test) names its line. OFF brings the runtime's messages back,
  # to read what a trap found.
  option(KESTROM_UBSAN_TRAP "Undefined behaviour traps at the failing check instead of printing the runtime's message" ON)
  if(KESTROM_UBSAN_TRAP AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-fsanitize-undefined-trap-on-error)
  endif()
  # Stack use after return is found only when ASAN_OPTIONS turns on
  # detect_stack_use_after_return, which is off by default and in every run
  # of the suite; the code each function carries for it then only costs
  # compile time (about 3 % of the build). ON keeps it, for such a run.
  option(KESTROM_ASAN_STACK_RETURN "Compile the checks for stack use after return" OFF)
  if(NOT KESTROM_ASAN_STACK_RETURN)
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
      add_compile_options(--param=asan-use-after-return=0)
    elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
      add_compile_options(-fsanitize-address-use-after-return=never)
    endif()
  endif()
endif()
if(KESTROM_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# GCC collects its own garbage from a heap of 128 MB on, again each time the
# heap doubles: about a tenth of a large object's compile. Collecting only
# past 512 MB saves most of that for a quarter more memory at the peak.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(--param=ggc-min-heapsize=524288)
endif()

if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo)
endif()
# Light debug info keeps links fast while stack traces still name lines.
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g1 -DNDEBUG")
# The sanitised Debug build compiles the libraries at -Og: their objects take
# 28 % less CPU than at -O1 while the suite, which runs their code, takes
# about 4 % more (docs/build.md), so build and suite together cost less.
# The libraries' precompiled header follows the setting.
set(KESTROM_LIBRARY_OPT -Og CACHE STRING
    "Optimisation of the libraries in a Debug build (the test executables' own code: KESTROM_TEST_OPT)")
set(CMAKE_CXX_FLAGS_DEBUG "${KESTROM_LIBRARY_OPT} -g1")

set(KESTROM_WARNINGS
  -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual
  -Wimplicit-fallthrough -Werror)

# Only what is marked KESTROM_EXPORT leaves the shared library; in particular
# our own close()/fclose() wrappers can never interpose the host's.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
