# Build helpers shared by every folder.
#
# How targets link.  The libraries call each other in one direction only:
#
#   runtime  <-  auth  <-  policy  <-  sarnex, dgram (<- dgram_tavrin), nuvra
#
# and each names on its link line (target_link_libraries, PUBLIC, since its
# headers name their records) every library it calls directly, not only
# through another, so a program links just the library at its top.  The
# one choice left to the link is the runtime's thread back end
# (runtime_threads or the single-threaded runtime_single): the runtime asks
# for whichever its program names in the MORVA_THREADS property, which
# morva_program and morva_tests set.
#
#   A new library:  morva_library(<name> [SOURCES...]) in its folder, then
#                   target_link_libraries(<name> PUBLIC <each library below
#                   it that it calls>).
#   A new program:  add_executable(<prog> ...), then
#                   morva_program(<prog> THREADS|SINGLE <its top libraries>).
#
# At the end of configuration morva_check_layers() reads the sources and
# headers of every library, program and stand-in (not those of tests/ and
# bench/, which read internals on purpose), their includes in quotes and
# angle brackets alike, and stops the build when
#   - a library includes a header of a library it does not name on its own
#     link line (so, also of one above it or beside it);
#   - a program or stand-in includes a header of a library it does not
#     link, directly or through others;
#   - a file includes a header of a library that publishes only some of
#     its headers (MORVA_PUBLIC_HEADERS) other than those, unless the
#     header is of its own folder's library;
#   - a library includes a header of no library (a stand-in's, a test's),
#     or a program or stand-in one from outside the folders of its sources;
#   - an include names its header through "..", by an absolute path or
#     through a macro (the check names headers from the top of the tree);
#   - a library outside tests/ and bench/ is made without morva_library;
#   - the declared links form a cycle;
#   - inside a library whose folder is ordered in layers (morva_layers: the
#     runtime's folders), a file includes a header of a layer above its
#     own, or a file lies in no layer.

# morva_library(<name> [SOURCES...]) — the folder's static library; without
# sources, every *.cc directly in the folder.  The folder's headers are the
# library's own for the layer check.
function(morva_library name)
  if(ARGN)
    set(srcs ${ARGN})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  endif()
  add_library(${name} STATIC ${srcs})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set_target_properties(${name} PROPERTIES MORVA_FOLDER "${folder}")
  set_property(GLOBAL APPEND PROPERTY MORVA_LIBRARIES ${name})
endfunction()

# morva_layers(<folder>...) — the subfolders of the current folder as
# layers, from the bottom: a file of the folder's libraries includes the
# headers of its own layer and of those below it only, and every file lies
# in one of them (the layer check enforces both).
function(morva_layers)
  set_property(DIRECTORY PROPERTY MORVA_LAYERS ${ARGN})
endfunction()

# morva_program(<target> THREADS|SINGLE <libs...>) — links a program, test
# or benchmark with its libraries and the thread back end it runs on:
# THREADS for the proxies, SINGLE for sarnex, nuvrad and nuvraui.
function(morva_program target backend)
  if(backend STREQUAL "THREADS")
    set(be runtime_threads)
  elseif(backend STREQUAL "SINGLE")
    set(be runtime_single)
  else()
    message(FATAL_ERROR "morva_program: back end must be THREADS or SINGLE")
  endif()
  set_target_properties(${target} PROPERTIES MORVA_THREADS ${be})
  target_link_libraries(${target} PRIVATE ${ARGN})
endfunction()

# morva_tests(<folder> THREADS|SINGLE <libs...>) — the unit tests of
# tests/<folder> (see morva_test_programs).
function(morva_tests folder backend)
  string(REPLACE "/" "_" base ${folder})
  morva_test_programs(${base} ${folder} ${CMAKE_CURRENT_SOURCE_DIR}/${folder} ${backend} ${ARGN})
  set(MORVA_TEST_PROGRAMS ${MORVA_TEST_PROGRAMS} PARENT_SCOPE)
endfunction()

# morva_test_programs(<name> <label> <dir> THREADS|SINGLE <libs...>) — the
# *_test.cc files of <dir> as one test program, <name>_tests, linked with
# the tests' support library (whose main wires the runtime, as every
# program does first thing), GoogleTest and <libs>.  Every GoogleTest case
# is a CTest test of its own, named Suite.Case and labelled <label>, and
# runs in a process of its own, so the files share a link, not a process.
# What every process of the program does at start is what each file's
# namespace-scope objects do: a file that prepares the process there (a
# global test environment, or the tests' configuration directory, which
# sets the environment variables every later path is built from) keeps a
# program of its own, <name>_<file stem>, so the other files' cases run as
# they were written.  The names of the programs made are left in
# MORVA_TEST_PROGRAMS.  The sources compile with the precompiled GoogleTest
# header of the target named in MORVA_TEST_PCH (made with the same
# definitions as theirs).  Files named (by full path) in
# MORVA_TESTS_LEFT_OUT are not built.
function(morva_test_programs name label dir backend)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cc)
  if(MORVA_TESTS_LEFT_OUT)
    list(REMOVE_ITEM tests ${MORVA_TESTS_LEFT_OUT})
  endif()
  set(shared "")
  set(made "")
  foreach(src ${tests})
    file(STRINGS ${src} setup REGEX "^[A-Za-z].*(AddGlobalTestEnvironment|test_config_dir\\(\\))")
    if(setup)
      get_filename_component(stem ${src} NAME_WE)
      morva_test_program(${name}_${stem} ${label} ${backend} "${src}" ${ARGN})
      list(APPEND made ${name}_${stem})
    else()
      list(APPEND shared ${src})
    endif()
  endforeach()
  if(shared)
    morva_test_program(${name}_tests ${label} ${backend} "${shared}" ${ARGN})
    list(APPEND made ${name}_tests)
  endif()
  set(MORVA_TEST_PROGRAMS ${made} PARENT_SCOPE)
endfunction()

# One test program of morva_test_programs, from the list of sources srcs.
function(morva_test_program exe label backend srcs)
  add_executable(${exe} ${srcs})
  target_link_libraries(${exe} PRIVATE test_support GTest::gtest GTest::gmock)
  target_precompile_headers(${exe} REUSE_FROM ${MORVA_TEST_PCH})
  morva_program(${exe} ${backend} ${ARGN})
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS ${label} TIMEOUT 300)
endfunction()

# Our libraries on a target's own link line, an alias read as the library
# it stands for.
function(morva_direct_links target out)
  get_property(known GLOBAL PROPERTY MORVA_LIBRARIES)
  get_target_property(deps ${target} LINK_LIBRARIES)
  set(found "")
  foreach(dep ${deps})
    if(NOT dep IN_LIST known AND TARGET "${dep}")
      get_target_property(dep ${dep} ALIASED_TARGET)
    endif()
    if(dep IN_LIST known)
      list(APPEND found ${dep})
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The libraries a target links, directly or through others (only ours).  A
# caller that knows a library's direct links already may hold them in
# direct_<library>.
function(morva_link_closure target out)
  set(seen "")
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo cur)
    if(DEFINED direct_${cur})
      set(deps ${direct_${cur}})
    else()
      morva_direct_links(${cur} deps)
    endif()
    foreach(dep ${deps})
      if(NOT dep IN_LIST seen)
        list(APPEND seen ${dep})
        list(APPEND todo ${dep})
      endif()
    endforeach()
  endwhile()
  set(${out} "${seen}" PARENT_SCOPE)
endfunction()

# The targets made in <dir> and the folders below it, but for the tests'
# and the benchmarks' folders: a test reads the internals it tests.
function(morva_checked_targets dir out)
  get_property(found DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subs})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${sub})
    if(NOT rel MATCHES "^(tests|bench)(/|$)")
      morva_checked_targets(${sub} more)
      list(APPEND found ${more})
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The headers of this tree that the <files> include, in <out>, as
# "<index>><header>": the index of the file in <files> and the header named
# from the top of the tree (<ours> matches the tree's top folders); in
# <faults>, messages on the includes the check cannot follow, which name
# the files' target as <what>.  A quoted name is looked up beside the
# including file first, as the compiler does; only when <beside> is true (a
# folder of the files has a subfolder named like a top one) can that look
# find one of our headers under another's name.
function(morva_includes files what ours beside out faults)
  set(lines "")
  set(i 0)
  foreach(file ${files})
    file(STRINGS ${file} more REGEX "^[ \t]*(#|%:)[ \t]*(include|import)")
    # A semicolon or a square bracket (in a comment after the name, say)
    # would split or join the lines as a list.
    string(REGEX REPLACE "[][]|\\\\;" "_" more "${more}")
    list(TRANSFORM more PREPEND "${i}>")
    list(APPEND lines ${more})
    math(EXPR i "${i} + 1")
  endforeach()
  # (Also #include_next, #import and the digraph %:include.)
  set(directive "^([0-9]+)>[ \t]*(#|%:)[ \t]*(include|include_next|import)[ \t]*")
  list(TRANSFORM lines REPLACE "${directive}\"([^\"]*)\".*" "\\1>q:\\4")
  list(TRANSFORM lines REPLACE "${directive}<([^>]*)>.*" "\\1>a:\\4")
  # Nearly every line names a system header in angle brackets or one of
  # ours from the top of the tree; only the others take a look each.
  set(odd "^[0-9]+>([^qa]|.[^:]|.:(/|(.*/)?\\.\\.?(/|$)|.*//))")
  set(found ${lines})
  list(FILTER found INCLUDE REGEX "^[0-9]+>.:(${ours})/")
  list(FILTER found EXCLUDE REGEX "${odd}")
  set(look ${lines})
  list(FILTER look INCLUDE REGEX "${odd}")
  list(FILTER lines INCLUDE REGEX "^[0-9]+>q:")
  list(FILTER lines EXCLUDE REGEX "${odd}")
  if(beside)
    list(FILTER found EXCLUDE REGEX "^[0-9]+>q:")
  else()
    list(FILTER lines EXCLUDE REGEX "^[0-9]+>q:(${ours})/")
  endif()
  list(APPEND look ${lines})
  set(bad "")
  foreach(inc ${look})
    string(REGEX MATCH "^([0-9]+)>(.)?(:?)(.*)" inc "${inc}")
    set(tag "${CMAKE_MATCH_1}>")
    set(form "${CMAKE_MATCH_2}${CMAKE_MATCH_3}")
    set(h "${CMAKE_MATCH_4}")
    list(GET files ${CMAKE_MATCH_1} file)
    file(RELATIVE_PATH where ${PROJECT_SOURCE_DIR} ${file})
    if(NOT form MATCHES ":$")
      string(STRIP "${form}${h}" h)
      list(APPEND bad "${where} (${what}) names its header through a macro (${h}), which the layer check cannot follow")
    elseif(h MATCHES "^/")
      list(APPEND bad "${where} (${what}) includes ${h} by an absolute path: name the header from the top of the tree")
    elseif(h MATCHES "(^|/)\\.\\.(/|$)")
      list(APPEND bad "${where} (${what}) includes ${h} through \"..\": name the header from the top of the tree")
    else()
      get_filename_component(dir ${file} DIRECTORY)
      if(form STREQUAL "q:" AND EXISTS ${dir}/${h})
        file(RELATIVE_PATH h ${PROJECT_SOURCE_DIR} ${dir}/${h})
      else()
        cmake_path(SET h NORMALIZE "${h}")
      endif()
      if(h MATCHES "^(${ours})/")
        list(APPEND found "${tag}${form}${h}")
      endif()
    endif()
  endforeach()
  list(TRANSFORM found REPLACE "^([0-9]+>).:" "\\1")
  set(${out} "${found}" PARENT_SCOPE)
  set(${faults} "${bad}" PARENT_SCOPE)
endfunction()

# The faults of the layers inside a library's folder <home> (morva_layers
# gives <layers>, from the bottom), in <out>: each file of <files> (the
# files the check reads for the library <what>, <found> their includes as
# "<index>><header>") that lies in no layer, and each include of a header
# of a layer above the including file's.  <owner> is true for the
# folder's first library, which also answers for the sources of the
# folder that no library builds.
function(morva_layer_faults files found home layers what owner out)
  set(root ${PROJECT_SOURCE_DIR})
  string(REGEX REPLACE "([][+.*?()^$|\\\\])" "\\\\\\1" home_re "${home}")
  list(JOIN layers " " order)
  set(bad "")
  set(i 0)
  foreach(file ${files})
    file(RELATIVE_PATH rel ${root} ${file})
    set(layer_${i} -1)
    if(rel MATCHES "^${home_re}/([^/]+)/")
      list(FIND layers "${CMAKE_MATCH_1}" layer_${i})
    endif()
    if(layer_${i} LESS 0)
      list(APPEND bad "${rel} (${what}) is in no layer of ${home} (from the bottom: ${order})")
    endif()
    math(EXPR i "${i} + 1")
  endforeach()
  if(owner)
    file(GLOB_RECURSE sources RELATIVE ${root} ${root}/${home}/*.cc)
    foreach(rel ${sources})
      set(layer -1)
      if(rel MATCHES "^${home_re}/([^/]+)/")
        list(FIND layers "${CMAKE_MATCH_1}" layer)
      endif()
      if(layer LESS 0)
        list(APPEND bad "${rel} (${what}) is in no layer of ${home} (from the bottom: ${order})")
      endif()
    endforeach()
  endif()
  foreach(inc ${found})
    if(NOT inc MATCHES "^([0-9]+)>(${home_re}/([^/]+)/.*)$")
      continue()
    endif()
    set(at ${CMAKE_MATCH_1})
    set(h ${CMAKE_MATCH_2})
    set(above ${CMAKE_MATCH_3})
    list(FIND layers "${above}" up)
    if(layer_${at} LESS 0 OR NOT up GREATER layer_${at})
      continue()
    endif()
    list(GET files ${at} file)
    file(RELATIVE_PATH rel ${root} ${file})
    list(GET layers ${layer_${at}} own)
    list(APPEND bad "${rel} (${what}) includes ${h} of the layer ${above}, above its own layer ${own} (${home}'s layers from the bottom: ${order})")
  endforeach()
  set(${out} "${bad}" PARENT_SCOPE)
endfunction()

# The layer check described at the top.  It reads every target outside
# tests/ and bench/: a library's sources and the headers it owns, a
# program's (or stand-in's) sources and the headers beside them that are no
# library's, and their includes in quotes or angle brackets.
function(morva_check_layers)
  set(root ${PROJECT_SOURCE_DIR})
  get_property(libs GLOBAL PROPERTY MORVA_LIBRARIES)
  # Folder of each library; the first library made in a folder owns its
  # headers (the thread back ends share the runtime's).
  foreach(lib ${libs})
    get_target_property(folder ${lib} MORVA_FOLDER)
    if(NOT DEFINED owner_${folder})
      set(owner_${folder} ${lib})
    endif()
    morva_direct_links(${lib} direct_${lib})
  endforeach()
  # A name that starts with one of the tree's folders names one of our
  # headers, in quotes or angle brackets alike.
  file(GLOB entries LIST_DIRECTORIES true RELATIVE ${root} ${root}/*)
  set(tops "")
  foreach(top ${entries})
    if(IS_DIRECTORY ${root}/${top} AND NOT top MATCHES "^\\.")
      list(APPEND tops ${top})
    endif()
  endforeach()
  list(TRANSFORM tops REPLACE "([][+.*?()^$|\\\\])" "\\\\\\1" OUTPUT_VARIABLE ours)
  list(JOIN ours "|" ours)
  string(REGEX REPLACE "([][+.*?()^$|\\\\])" "\\\\\\1" root_re "${root}")
  string(REGEX REPLACE "([][+.*?()^$|\\\\])" "\\\\\\1" binary_re "${PROJECT_BINARY_DIR}")
  morva_checked_targets(${root} targets)
  set(errors "")
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(home ${t} SOURCE_DIR)
    file(RELATIVE_PATH home ${root} ${home})
    set(lib FALSE)
    if(t IN_LIST libs)
      set(lib TRUE)
      get_target_property(home ${t} MORVA_FOLDER)
      set(what "library ${t}")
      set(direct ${direct_${t}})
    elseif(type STREQUAL "EXECUTABLE")
      if(home MATCHES "^standin(/|$)")
        set(what "stand-in ${t}")
      else()
        set(what "program ${t}")
      endif()
    elseif(type MATCHES "^(STATIC|SHARED|MODULE|OBJECT)_LIBRARY$")
      list(APPEND errors "${home}: library ${t} is made without morva_library, so the layer check cannot place it")
      continue()
    else()
      continue()
    endif()
    morva_link_closure(${t} reach)
    if(t IN_LIST reach)
      list(APPEND errors "${t} links itself through its own libraries (a cycle)")
    endif()
    # Headers are found from the top of the tree only (or in the build
    # tree): a folder below it on the search path would let a short name
    # reach any library's headers unseen.
    get_target_property(incs ${t} INCLUDE_DIRECTORIES)
    get_target_property(more ${t} INTERFACE_INCLUDE_DIRECTORIES)
    list(APPEND incs ${more})
    list(FILTER incs INCLUDE REGEX "${root_re}/.")
    list(FILTER incs EXCLUDE REGEX "${binary_re}(/|$)")
    foreach(inc ${incs})
      list(APPEND errors "${home}: ${what} searches ${inc} for headers: name headers from the top of the tree")
    endforeach()
    # Its own library: that of the nearest folder at or above home that
    # holds one.
    set(self "")
    set(dir ${home})
    while(dir AND NOT DEFINED owner_${dir})
      get_filename_component(dir ${dir} DIRECTORY)
    endwhile()
    if(dir)
      set(self ${owner_${dir}})
    endif()

    # The files to read: the sources, then the headers.
    get_target_property(srcs ${t} SOURCES)
    list(FILTER srcs EXCLUDE REGEX "^\\$<")
    list(TRANSFORM srcs REPLACE "^([^/].*)" "${root}/${home}/\\1")
    set(files "")
    foreach(src ${srcs})
      if(EXISTS ${src})
        list(APPEND files ${src})
      endif()
    endforeach()
    list(TRANSFORM files REPLACE "/[^/]*$" "" OUTPUT_VARIABLE dirs)
    list(TRANSFORM dirs REPLACE "^${root_re}/?" "")
    list(APPEND dirs ${home})
    list(REMOVE_DUPLICATES dirs)
    set(headers "")
    if(NOT lib)
      # A program owns the headers beside its sources that are no library's.
      list(TRANSFORM dirs REPLACE "(.+)" "${root}/\\1/*" OUTPUT_VARIABLE globs)
      file(GLOB headers RELATIVE ${root} ${globs})
    elseif(owner_${home} STREQUAL t)
      # A library owns the headers of its folder, and of the folders below
      # that are no library's own, if it is the folder's first library.
      file(GLOB_RECURSE headers RELATIVE ${root} ${root}/${home}/*)
    endif()
    list(FILTER headers INCLUDE REGEX "\\.(h|hh|hpp|inc|ipp)$")
    foreach(h ${headers})
      get_filename_component(dir ${h} DIRECTORY)
      while(dir AND NOT DEFINED owner_${dir})
        get_filename_component(dir ${dir} DIRECTORY)
      endwhile()
      if((dir AND owner_${dir} STREQUAL t) OR (NOT dir AND NOT lib))
        list(APPEND files ${root}/${h})
      endif()
    endforeach()

    # Every header of ours they include, once.
    list(REMOVE_DUPLICATES files)
    list(TRANSFORM files REPLACE "/[^/]*$" "" OUTPUT_VARIABLE fdirs)
    list(REMOVE_DUPLICATES fdirs)
    set(beside FALSE)
    foreach(dir ${fdirs})
      if(NOT DEFINED beside_${dir})
        file(GLOB subs LIST_DIRECTORIES true RELATIVE ${dir} ${dir}/*)
        set(beside_${dir} FALSE)
        foreach(sub ${subs})
          if(sub IN_LIST tops AND IS_DIRECTORY ${dir}/${sub})
            set(beside_${dir} TRUE)
          endif()
        endforeach()
      endif()
      if(beside_${dir})
        set(beside TRUE)
      endif()
    endforeach()
    morva_includes("${files}" "${what}" "${ours}" ${beside} found faults)
    list(APPEND errors ${faults})
    if(lib)
      get_property(layers DIRECTORY ${root}/${home} PROPERTY MORVA_LAYERS)
      if(layers)
        set(owner FALSE)
        if(owner_${home} STREQUAL t)
          set(owner TRUE)
        endif()
        morva_layer_faults("${files}" "${found}" "${home}" "${layers}" "${what}" ${owner} faults)
        list(APPEND errors ${faults})
      endif()
    endif()
    list(TRANSFORM found REPLACE "^[0-9]+>" "" OUTPUT_VARIABLE all)
    list(REMOVE_DUPLICATES all)

    # Each header against the target's links; a fault is kept as its
    # header and the end of its message.
    set(flagged "")
    set(wanted "")
    foreach(h ${all})
      # The owner: the library of the longest folder that holds the header.
      if(NOT DEFINED own_${h})
        get_filename_component(dir ${h} DIRECTORY)
        while(dir AND NOT DEFINED owner_${dir})
          get_filename_component(dir ${dir} DIRECTORY)
        endwhile()
        set(own_${h} "")
        if(dir)
          set(own_${h} ${owner_${dir}})
        endif()
      endif()
      set(owner "${own_${h}}")
      if(NOT owner)
        get_filename_component(dir ${h} DIRECTORY)
        if(NOT lib AND dir IN_LIST dirs)
          continue()
        elseif(h MATCHES "^standin/")
          set(fault_${h} "a stand-in's header")
        elseif(h MATCHES "^tests/")
          set(fault_${h} "a test's header")
        elseif(h MATCHES "^bench/")
          set(fault_${h} "a benchmark's header")
        else()
          set(fault_${h} "a header of no library")
        endif()
        string(PREPEND fault_${h} ", ")
        list(APPEND flagged ${h})
      elseif(owner STREQUAL self)
        continue()
      elseif(NOT owner IN_LIST reach OR (lib AND NOT owner IN_LIST direct))
        # One message for each library the target wants, at its first
        # header.
        if(owner IN_LIST wanted)
          math(EXPR more_${owner} "${more_${owner}} + 1")
          continue()
        endif()
        list(APPEND wanted ${owner})
        list(APPEND flagged ${h})
        set(more_${owner} 0)
        set(fault_${h} " of ${owner}")
        set(wants_${h} ${owner})
      else()
        get_target_property(public ${owner} MORVA_PUBLIC_HEADERS)
        if(public AND NOT h IN_LIST public)
          list(JOIN public ", " public)
          set(fault_${h} ", an internal header of ${owner}, which offers only ${public}")
          list(APPEND flagged ${h})
        endif()
      endif()
    endforeach()
    foreach(h ${flagged})
      # The first file that includes it.
      string(REGEX REPLACE "([][+.*?()^$|\\\\])" "\\\\\\1" pattern "${h}")
      set(at ${found})
      list(FILTER at INCLUDE REGEX "^[0-9]+>${pattern}$")
      list(GET at 0 at)
      string(REGEX REPLACE ">.*" "" at "${at}")
      list(GET files ${at} where)
      file(RELATIVE_PATH where ${root} ${where})
      set(text "${where} (${what}) includes ${h}${fault_${h}}")
      if(DEFINED wants_${h})
        set(owner ${wants_${h}})
        if(more_${owner} EQUAL 1)
          string(APPEND text " (and 1 more of its headers)")
        elseif(more_${owner})
          string(APPEND text " (and ${more_${owner}} more of its headers)")
        endif()
        if(owner IN_LIST reach)
          string(APPEND text ", which ${t} links only through another library: name ${owner} on its link line")
        else()
          string(APPEND text ", which ${t} does not link")
        endif()
        unset(wants_${h})
      endif()
      list(APPEND errors "${text}")
    endforeach()
  endforeach()
  if(errors)
    list(REMOVE_DUPLICATES errors)
    list(JOIN errors "\n  " text)
    message(FATAL_ERROR "Library layers broken:\n  ${text}")
  endif()
endfunction()
