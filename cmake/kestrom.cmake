include(${CMAKE_CURRENT_LIST_DIR}/tests.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/library_unity.cmake)

# kestrom_library(<name> [DEPS <targets...>] [TEST_DEPS <targets...>]
#                 [WHOLE_ARCHIVE] [NO_SOURCES])
#
# One static library from the *.cpp / *.c files of the calling folder (not its
# subfolders: a subfolder with its own CMakeLists.txt is its own library).
# Tests are the *.cpp files of the mirrored folder under tests/; they become
# one GoogleTest executable <name>_test, linked with the library, the testing
# support library and any TEST_DEPS.
# WHOLE_ARCHIVE marks libraries whose objects only register themselves
# (factories, metaclasses), so the shared library keeps every object.

function(kestrom_library name)
  cmake_parse_arguments(K "WHOLE_ARCHIVE" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_compile_options(${name} PRIVATE ${KESTROM_WARNINGS})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${K_DEPS})
    kestrom_library_options(${name})
    # The test doubles serve programs of every layer and each program links
    # only the objects it uses; batched, one double would drag in the
    # dependencies of all the others.
    if(KESTROM_LIBRARY_UNITY AND NOT name MATCHES "^testing(_|$)")
      kestrom_library_unity_batches(${name})
    endif()
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${K_DEPS})
  endif()

  # The test doubles' libraries stay out of the shared library.
  if(NOT name MATCHES "^testing(_|$)")
    set_property(GLOBAL APPEND PROPERTY KESTROM_LIBRARIES ${name})
    if(K_WHOLE_ARCHIVE)
      set_property(GLOBAL APPEND PROPERTY KESTROM_WHOLE_ARCHIVE ${name})
    endif()
  endif()

  if(NOT KESTROM_TESTS)
    return()
  endif()
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB tsrcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${rel}/*.cpp)
  if(tsrcs)
    add_executable(${name}_test ${tsrcs})
    target_compile_options(${name}_test PRIVATE ${KESTROM_WARNINGS})
    target_link_libraries(${name}_test PRIVATE ${name} ${K_TEST_DEPS} GTest::gmock
                          GTest::gtest_main)
    if(NOT name STREQUAL "testing")
      target_link_libraries(${name}_test PRIVATE testing)
    endif()
    # Tests find their helper scripts and small fixtures through this, a path
    # relative to the source root (Testing::SourcePath makes it absolute).
    target_compile_definitions(${name}_test PRIVATE KESTROM_TEST_DATA_DIR="tests/${rel}")
    # Before the discovery, which takes the launcher of the tests from it.
    kestrom_test_options(${name}_test)
    kestrom_discover_tests(${name}_test ${name})
  endif()
endfunction()

# Adds every folder below the given roots that holds a CMakeLists.txt.
function(kestrom_add_folders)
  set(found "")
  foreach(root ${ARGN})
    file(GLOB_RECURSE lists CONFIGURE_DEPENDS
         ${PROJECT_SOURCE_DIR}/${root}/CMakeLists.txt)
    list(APPEND found ${lists})
  endforeach()
  list(SORT found)
  foreach(cml ${found})
    get_filename_component(dir ${cml} DIRECTORY)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
    add_subdirectory(${dir} ${PROJECT_BINARY_DIR}/${rel})
  endforeach()
endfunction()

# Links every registered static library into <target>. Self-registering
# libraries are also loaded whole (ahead of the normal link items, so the
# usual library order still resolves what they need).
function(kestrom_link_all target)
  get_property(libs GLOBAL PROPERTY KESTROM_LIBRARIES)
  get_property(whole GLOBAL PROPERTY KESTROM_WHOLE_ARCHIVE)
  target_link_libraries(${target} PRIVATE ${libs})
  foreach(lib ${whole})
    get_target_property(type ${lib} TYPE)
    if(type STREQUAL "STATIC_LIBRARY")
      # One option per library: CMake would fold repeated separate
      # --whole-archive options into one.
      target_link_options(${target} PRIVATE
        "LINKER:--whole-archive,$<TARGET_FILE:${lib}>,--no-whole-archive")
      add_dependencies(${target} ${lib})
    endif()
  endforeach()
endfunction()
