# The libraries' C++ sources compiled several to an object, as the tests'
# are: a batch parses the shared headers and compiles the inline and
# template code they instantiate once instead of once per source. A source
# joins a batch only if nothing of its own can reach, hide or change the
# code of the sources after it (kestrom_library_unity_ready); any other is
# compiled on its own, so a new file never breaks a batch. Batches are
# filled by source size, as the tests' are (docs/build.md has the figures
# behind the bounds).
# Off by default under clang (the libFuzzer build): its -Wshadow and
# -Wunused-private-field see across a batch's headers, and six places
# (fields only written, a class's enumerators named like its namespace's)
# must be settled before its batches build with warnings as errors.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(kestrom_library_unity_default OFF)
else()
  set(kestrom_library_unity_default ON)
endif()
option(KESTROM_LIBRARY_UNITY "Compile the libraries' sources together into unity objects" ${kestrom_library_unity_default})
set(KESTROM_LIBRARY_UNITY_KB 200 CACHE STRING "KB of library sources per unity object at most")
set(KESTROM_LIBRARY_UNITY_FILES 24 CACHE STRING "Library sources per unity object at most")
# Sources that keep to the rule below but still cannot share an object
# (a compiler's diagnostic that only the batch's inlining sets off).
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/library-unity-alone.txt KESTROM_LIBRARY_UNITY_ALONE REGEX "^[^#]")
list(TRANSFORM KESTROM_LIBRARY_UNITY_ALONE REPLACE "[ \t]*#.*$" "")
list(TRANSFORM KESTROM_LIBRARY_UNITY_ALONE PREPEND "${PROJECT_SOURCE_DIR}/")
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${CMAKE_CURRENT_LIST_DIR}/library-unity-alone.txt)

# Whether a library source can share a unity object. Its file-local code
# sits in `namespace <file stem>_cpp { namespace {` ... `} }  // namespace
# <file stem>_cpp`: the named namespace keeps its names from the sources
# after it in the batch (and theirs from its code), the unnamed one inside
# keeps them local to the object, as before. Outside those blocks the source
# may only define what its headers declare, so it is refused when it holds
# another unnamed namespace, a file-scope `static`, `inline` or `constexpr`
# definition or a constant of its own, a class of its own (a member class a
# header declares, `class Outer::Inner {`, is the header's), a
# using-directive at namespace scope (one at the start of a line, inside the
# blocks too; an indented one stands in a function body and ends with it),
# an explicit instantiation (which must stay in one object of its own), or
# a macro it does not #undef again before its end.
function(kestrom_library_unity_ready source out)
  set(${out} OFF PARENT_SCOPE)
  get_filename_component(stem ${source} NAME_WE)
  if(NOT stem MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    return()
  endif()
  file(READ ${source} text)
  string(PREPEND text "\n")
  set(open "namespace ${stem}_cpp { namespace {")
  set(close "} }  // namespace ${stem}_cpp")
  string(LENGTH "${close}" close_length)
  # The text outside the file's own blocks.
  set(rest "")
  set(tail "${text}")
  while(TRUE)
    string(FIND "${tail}" "${open}" a)
    if(a EQUAL -1)
      string(APPEND rest "${tail}")
      break()
    endif()
    string(SUBSTRING "${tail}" 0 ${a} head)
    string(APPEND rest "${head}")
    string(SUBSTRING "${tail}" ${a} -1 tail)
    string(FIND "${tail}" "${close}" b)
    if(b EQUAL -1)
      return()
    endif()
    math(EXPR b "${b} + ${close_length}")
    string(SUBSTRING "${tail}" ${b} -1 tail)
  endwhile()
  if(rest MATCHES "\n[ \t]*namespace[ \t]*{"
     OR text MATCHES "\nusing[ \t]+namespace[ \t]"
     OR rest MATCHES "\nstatic[ \t]"
     OR rest MATCHES "\n(inline|constexpr|consteval)[ \t]"
     OR rest MATCHES "\n(class|struct|union|enum|enum[ \t]+class)[ \t]+[A-Za-z_0-9]+[ \t]*(final[ \t]*)?({|:[^:])"
     OR text MATCHES "\n(extern[ \t]+)?template[ \t]+[^< \t]"
     OR text MATCHES "\nKESTROM_HFSPLUS_[A-Z_]+\\([ \t]*,")
    return()
  endif()
  # A constant of the file's own has internal linkage and would meet a
  # neighbour's of the same name; the definition of a member a header
  # declares (`const T X::k =`, `const T& X::operator[]`) is the header's.
  # (No ';' or '[' of the text may split or join the list's entries, so
  # '[' is read as '@', which C++ code has no other use for.)
  string(REPLACE ";" "," flat "${rest}")
  string(REPLACE "[" "@" flat "${flat}")
  string(REGEX MATCHALL "\n(inline[ \t]+)?(constexpr|const)[ \t][^(\n]*[=@{]" constants "${flat}")
  foreach(constant IN LISTS constants)
    if(NOT constant MATCHES "^\n(inline[ \t]+)?(constexpr|const)[ \t][^=@{\n]*[A-Za-z_0-9]::(operator|[A-Za-z_0-9]+[ \t]*[=@{])")
      return()
    endif()
  endforeach()
  string(REGEX MATCHALL "\n[ \t]*#[ \t]*define[ \t]+[A-Za-z_0-9]+" defines "${text}")
  foreach(define IN LISTS defines)
    string(REGEX REPLACE ".*define[ \t]+" "" macro "${define}")
    if(NOT text MATCHES "\n[ \t]*#[ \t]*undef[ \t]+${macro}[^A-Za-z_0-9]")
      return()
    endif()
  endforeach()
  set(${out} ON PARENT_SCOPE)
endfunction()

# Packs the sized entries ("<zero-padded size>|<source>") of `target` into
# unity batches: largest first, each into the first batch that still has
# room (`limit` bytes and `files` sources at most); the batches are named
# `prefix` and their number.
function(kestrom_unity_pack target entries limit files prefix)
  list(SORT entries ORDER DESCENDING)
  set(bytes "")
  set(counts "")
  set(batches 0)
  foreach(entry IN LISTS entries)
    string(REGEX REPLACE "^0*([0-9]+)\\|.*" "\\1" size "${entry}")
    string(REGEX REPLACE "^[0-9]+\\|" "" source "${entry}")
    set(chosen -1)
    set(i 0)
    while(i LESS batches)
      list(GET bytes ${i} b)
      list(GET counts ${i} c)
      math(EXPR room "${limit} - ${b} - ${size}")
      if(room GREATER_EQUAL 0 AND c LESS files)
        set(chosen ${i})
        break()
      endif()
      math(EXPR i "${i} + 1")
    endwhile()
    if(chosen EQUAL -1)
      set(chosen ${batches})
      math(EXPR batches "${batches} + 1")
      list(APPEND bytes ${size})
      list(APPEND counts 1)
    else()
      list(GET bytes ${chosen} b)
      list(GET counts ${chosen} c)
      math(EXPR b "${b} + ${size}")
      math(EXPR c "${c} + 1")
      list(REMOVE_AT bytes ${chosen})
      list(INSERT bytes ${chosen} ${b})
      list(REMOVE_AT counts ${chosen})
      list(INSERT counts ${chosen} ${c})
    endif()
    set_source_files_properties(${source} TARGET_DIRECTORY ${target}
                                PROPERTIES UNITY_GROUP ${prefix}${chosen})
  endforeach()
endfunction()

# The unity batches of a library: its ready C++ sources, largest first, each
# into the first batch that still has room for it (KESTROM_LIBRARY_UNITY_KB
# of source and KESTROM_LIBRARY_UNITY_FILES files at most); a source larger
# than the bound has a batch of its own. A source of no batch (not ready, a C
# source, one added later or with options of its own) is compiled alone.
function(kestrom_library_unity_batches target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  math(EXPR limit "${KESTROM_LIBRARY_UNITY_KB} * 1024")
  set(entries "")
  foreach(source IN LISTS sources)
    get_filename_component(path ${source} ABSOLUTE BASE_DIR ${dir})
    if(path MATCHES "\\.cpp$" AND NOT path IN_LIST KESTROM_LIBRARY_UNITY_ALONE)
      kestrom_library_unity_ready(${path} ready)
    else()
      set(ready OFF)
    endif()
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
  endforeach()
  kestrom_unity_pack(${target} "${entries}" ${limit} ${KESTROM_LIBRARY_UNITY_FILES} lib)
endfunction()
