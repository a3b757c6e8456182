# Build helpers shared by every folder.
#
# How targets link.  The libraries call each other in one direction only:
#
#   runtime  <-  auth  <-  policy  <-  sarnex, dgram (<- dgram_tavrin), nuvra
#
# and each declares the libraries it calls with target_link_libraries
# (PUBLIC, since its headers name their records), so a program links just
# the library at its top.  The one choice left to the link is the runtime's
# thread back end (runtime_threads or the single-threaded runtime_single):
# the runtime asks for whichever its program names in the MORVA_THREADS
# property, which morva_program and morva_tests set.
#
#   A new library:  morva_library(<name> [SOURCES...]) in its folder, then
#                   target_link_libraries(<name> PUBLIC <the libraries below
#                   it that it calls>).
#   A new program:  add_executable(<prog> ...), then
#                   morva_program(<prog> THREADS|SINGLE <its top libraries>).
#
# At the end of configuration morva_check_layers() reads every library's
# sources and headers and stops the build when one includes a header of a
# library it does not link (so, of one above it or beside it), when the
# declared links form a cycle, or when it includes a header of a library
# that publishes only some of its headers (MORVA_PUBLIC_HEADERS) other than
# those.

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
# the tests' support library, GoogleTest and <libs>.  Every GoogleTest case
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
# definitions as theirs).
function(morva_test_programs name label dir backend)
  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cc)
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
  target_link_libraries(${exe} PRIVATE test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_precompile_headers(${exe} REUSE_FROM ${MORVA_TEST_PCH})
  morva_program(${exe} ${backend} ${ARGN})
  gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST
                       PROPERTIES LABELS ${label} TIMEOUT 300)
endfunction()

# The libraries a library links, directly or through others (only ours).
function(morva_link_closure lib out)
  get_property(known GLOBAL PROPERTY MORVA_LIBRARIES)
  set(seen "")
  set(todo ${lib})
  while(todo)
    list(POP_FRONT todo cur)
    get_target_property(deps ${cur} LINK_LIBRARIES)
    if(NOT deps)
      continue()
    endif()
    foreach(dep ${deps})
      if(dep IN_LIST known AND NOT dep IN_LIST seen)
        list(APPEND seen ${dep})
        list(APPEND todo ${dep})
      endif()
    endforeach()
  endwhile()
  set(${out} ${seen} PARENT_SCOPE)
endfunction()

# The layer check described at the top.
function(morva_check_layers)
  get_property(libs GLOBAL PROPERTY MORVA_LIBRARIES)
  # Folder of each library; the first library made in a folder owns its
  # headers (the thread back ends share the runtime's).
  set(owners "")
  foreach(lib ${libs})
    get_target_property(folder ${lib} MORVA_FOLDER)
    if(NOT DEFINED owner_${folder})
      set(owner_${folder} ${lib})
      list(APPEND owners ${folder})
    endif()
  endforeach()
  set(errors "")
  foreach(lib ${libs})
    morva_link_closure(${lib} allowed)
    if(lib IN_LIST allowed)
      list(APPEND errors "${lib} links itself through its own libraries (a cycle)")
    endif()
    get_target_property(folder ${lib} MORVA_FOLDER)
    get_target_property(srcs ${lib} SOURCES)
    set(files "")
    foreach(src ${srcs})
      if(NOT IS_ABSOLUTE ${src})
        set(src ${PROJECT_SOURCE_DIR}/${folder}/${src})
      endif()
      list(APPEND files ${src})
    endforeach()
    if(owner_${folder} STREQUAL lib)
      # Its headers, also in subfolders that are no library's own.
      file(GLOB_RECURSE headers RELATIVE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/${folder}/*.h)
      foreach(h ${headers})
        get_filename_component(dir ${h} DIRECTORY)
        while(NOT DEFINED owner_${dir})
          get_filename_component(dir ${dir} DIRECTORY)
        endwhile()
        if(owner_${dir} STREQUAL lib)
          list(APPEND files ${PROJECT_SOURCE_DIR}/${h})
        endif()
      endforeach()
    endif()
    foreach(file ${files})
      file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
      foreach(line ${lines})
        string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*" "\\1" header "${line}")
        # The owner: the library of the longest folder that holds the header.
        get_filename_component(dir ${header} DIRECTORY)
        set(owner "")
        while(dir)
          if(DEFINED owner_${dir})
            set(owner ${owner_${dir}})
            break()
          endif()
          get_filename_component(dir ${dir} DIRECTORY)
        endwhile()
        if(NOT owner OR owner STREQUAL owner_${folder})
          continue()
        endif()
        file(RELATIVE_PATH where ${PROJECT_SOURCE_DIR} ${file})
        if(NOT owner IN_LIST allowed)
          list(APPEND errors "${where} (library ${lib}) includes ${header} of ${owner}, which ${lib} does not link")
          continue()
        endif()
        get_target_property(public ${owner} MORVA_PUBLIC_HEADERS)
        if(public AND NOT header IN_LIST public)
          list(APPEND errors "${where} (library ${lib}) includes ${header}; ${owner} offers only ${public}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(errors)
    list(JOIN errors "\n  " text)
    message(FATAL_ERROR "Library layers broken:\n  ${text}")
  endif()
endfunction()
