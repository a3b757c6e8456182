# Build helpers shared by every folder.
#
# The subsystem libraries call each other in both directions (the runtime's
# lock calls live in a separate back-end library that itself logs through the
# runtime), so every link of a program, test or benchmark lists its libraries
# inside one rescanned group instead of declaring library-to-library edges.

# morva_library(<name> [SOURCES...]) — the folder's static library; without
# sources, every *.cc directly in the folder.
function(morva_library name)
  if(ARGN)
    set(srcs ${ARGN})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  endif()
  add_library(${name} STATIC ${srcs})
endfunction()

# morva_link(<target> THREADS|SINGLE <libs...>) — links the subsystem
# libraries with the thread back end the program runs on: THREADS for the
# proxies, SINGLE for sarnex, nuvrad and nuvraui.
function(morva_link target backend)
  if(backend STREQUAL "THREADS")
    set(be runtime_threads)
  elseif(backend STREQUAL "SINGLE")
    set(be runtime_single)
  else()
    message(FATAL_ERROR "morva_link: back end must be THREADS or SINGLE")
  endif()
  list(JOIN ARGN "," libs)
  target_link_libraries(${target} PRIVATE "$<LINK_GROUP:RESCAN,${libs},${be}>"
                        ${MORVA_SYSTEM_LIBS} Threads::Threads)
endfunction()

# morva_tests(<folder> THREADS|SINGLE <libs...>) — one test program per
# *_test.cc in tests/<folder>, each GoogleTest case a CTest test.
function(morva_tests folder backend)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*_test.cc)
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    set(exe ${folder}_${stem})
    string(REPLACE "/" "_" exe ${exe})
    add_executable(${exe} ${src})
    target_link_libraries(${exe} PRIVATE test_support GTest::gtest GTest::gmock GTest::gtest_main)
    morva_link(${exe} ${backend} ${ARGN})
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST
                         PROPERTIES LABELS ${folder} TIMEOUT 300)
  endforeach()
endfunction()
