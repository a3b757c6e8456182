# The layer check at configure time, against faults planted one at a time
# in a copy of the source tree.  Run with cmake -P and
#   -DSOURCE=<the tree> -DWORK=<a scratch folder> -DGENERATOR=<generator>
#   -DMAKE=<its build tool> -DCC=<C compiler> -DCXX=<C++ compiler>
# The copy holds what configuring reads: the CMake files, sources and
# headers of the folders that have a CMakeLists.txt.  It is configured once
# clean, then once per fault (the line appended to the file, expecting the
# check to stop configuring with the message), then clean again.
cmake_minimum_required(VERSION 3.25)
foreach(var SOURCE WORK GENERATOR MAKE CC CXX)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "planted_faults: -D${var}=... is missing")
  endif()
endforeach()

set(tree ${WORK}/tree)
set(build ${WORK}/build)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${tree})
file(COPY ${SOURCE}/CMakeLists.txt ${SOURCE}/cmake DESTINATION ${tree})
file(GLOB tops LIST_DIRECTORIES true ${SOURCE}/*)
foreach(top ${tops})
  if(EXISTS ${top}/CMakeLists.txt AND NOT top MATCHES "/cmake$")
    file(COPY ${top} DESTINATION ${tree} FILES_MATCHING
         PATTERN CMakeLists.txt PATTERN *.cmake PATTERN *.cc PATTERN *.c PATTERN *.h)
  endif()
endforeach()

set(failures 0)

# Configures the copy; <rc> and <out> get the exit status and the output.
function(configure rc out)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${tree} -B ${build} -G ${GENERATOR}
                          -DCMAKE_MAKE_PROGRAM=${MAKE} -DCMAKE_C_COMPILER=${CC}
                          -DCMAKE_CXX_COMPILER=${CXX} -DMORVA_FUZZ=OFF
                  RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE text)
  set(${rc} ${status} PARENT_SCOPE)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(expect_clean when)
  configure(rc out)
  if(NOT rc EQUAL 0)
    message(SEND_ERROR "the ${when} copy does not configure:\n${out}")
  endif()
endfunction()

# Expects the configure run of <what> (exit <rc>, output <out>) to have
# stopped with the check's report holding a line that matches <expected>.
function(expect_caught what rc out expected)
  string(REGEX MATCH "Library layers broken:.*" report "${out}")
  if(rc EQUAL 0 OR NOT report)
    message(SEND_ERROR "${what}: configuring went on (exit ${rc}):\n${out}")
  elseif(NOT report MATCHES "\n +${expected}")
    message(SEND_ERROR "${what}: the report lacks '${expected}':\n${report}")
  else()
    message(STATUS "caught: ${what}")
  endif()
endfunction()

# plant(<file> <line> <expected>): appends <line> to <file> of the copy,
# expects configuring to stop with the check's report holding a line that
# matches <expected>, and restores the file.
function(plant file line expected)
  file(READ ${tree}/${file} original)
  file(APPEND ${tree}/${file} "${line}\n")
  configure(rc out)
  file(WRITE ${tree}/${file} "${original}")
  expect_caught("${file} + ${line}" "${rc}" "${out}" "${expected}")
endfunction()

# plant_file(<file> <text> <expected>): the same with a new file of the
# text (in a new folder), taken away again with its folder.
function(plant_file file text expected)
  get_filename_component(dir ${file} DIRECTORY)
  if(EXISTS ${tree}/${dir})
    message(FATAL_ERROR "plant_file: ${dir} is in the copy already")
  endif()
  file(WRITE ${tree}/${file} "${text}\n")
  configure(rc out)
  file(REMOVE_RECURSE ${tree}/${dir})
  expect_caught("new ${file}" "${rc}" "${out}" "${expected}")
endfunction()

expect_clean("clean")
if(NOT EXISTS ${build}/CMakeCache.txt)
  message(FATAL_ERROR "no configured copy to plant faults in")
endif()

# The files to plant in, found as the tree is laid out now.
function(first var pattern)
  file(GLOB found RELATIVE ${tree} ${tree}/${pattern})
  list(FILTER found EXCLUDE REGEX "/main\\.cc$")
  if(NOT found)
    message(FATAL_ERROR "no file matches ${pattern} in the copy")
  endif()
  list(GET found 0 one)
  set(${var} ${one} PARENT_SCOPE)
endfunction()
first(runtime_cc runtime/*/*.cc)
first(runtime_h runtime/*/*.h)
first(policy_cc policy/*.cc)
first(nuvraui_cc nuvra/nuvraui/*.cc)
first(engine_cc dgram/*.cc)
first(module_cc dgram/*/*.cc)
first(module_h dgram/*/*.h)
first(kmodsim_cc standin/kmod/*.cc)
file(GLOB mains RELATIVE ${tree} ${tree}/dgram/*/main.cc)
list(GET mains 0 program_main)
file(GLOB internal RELATIVE ${tree} ${tree}/dgram/*.h)
list(REMOVE_ITEM internal dgram/engine.h)
list(GET internal 0 internal)
string(REGEX REPLACE "^dgram/" "" module_h_beside ${module_h})
string(REPLACE "." "\\." internal_re ${internal})
string(REPLACE "." "\\." module_h_re ${module_h})

# Includes in angle brackets are read like quoted ones, also with a
# semicolon or brackets in a comment after them.
plant(${runtime_cc} "#include <auth/random.h>"
      "${runtime_cc} \\(library runtime\\) includes auth/random\\.h of auth, which runtime does not link")
plant(${runtime_h} "#include <policy/kmod.h>  // [pulled in; on purpose]"
      "${runtime_h} \\(library runtime\\) includes policy/kmod\\.h of policy, which runtime does not link")
plant(${runtime_cc} "%:include_next <auth/random.h>"
      "${runtime_cc} \\(library runtime\\) includes auth/random\\.h of auth, which runtime does not link")
# A name that climbs out of the including folder is refused outright.
plant(${runtime_cc} "#include \"../auth/random.h\""
      "${runtime_cc} \\(library runtime\\) includes \\.\\./auth/random\\.h through \"\\.\\.\"")
plant(${policy_cc} "#include \"${SOURCE}/auth/random.h\""
      "${policy_cc} \\(library policy\\) includes [^ ]*/auth/random\\.h by an absolute path")
plant(${runtime_cc} "#include MORVA_LAYER_HEADER"
      "${runtime_cc} \\(library runtime\\) names its header through a macro \\(#include MORVA_LAYER_HEADER\\)")
# A quoted name found beside the including file is that file's header.
plant(${engine_cc} "#include \"${module_h_beside}\""
      "${engine_cc} \\(library dgram\\) includes ${module_h_re} of [a-z_]+, which dgram does not link")
# Stand-ins' and tests' headers belong to no product library.
plant(${policy_cc} "#include \"standin/kmod/kmodsim.h\""
      "${policy_cc} \\(library policy\\) includes standin/kmod/kmodsim\\.h, a stand-in's header")
plant(${nuvraui_cc} "#include <standin/kmod/kmodsim.h>"
      "${nuvraui_cc} \\(library nuvraui\\) includes standin/kmod/kmodsim\\.h, a stand-in's header")
plant(${engine_cc} "#include \"tests/support/seam_scope.h\""
      "${engine_cc} \\(library dgram\\) includes tests/support/seam_scope\\.h, a test's header")
# Programs and stand-ins are read too.
plant(${program_main} "#include \"${internal}\""
      "${program_main} \\(program [a-z_]+\\) includes ${internal_re}, an internal header of dgram, which offers only dgram/engine\\.h")
plant(${kmodsim_cc} "#include \"dgram/engine.h\""
      "${kmodsim_cc} \\(stand-in [a-z_]+\\) includes dgram/engine\\.h of dgram, which [a-z_]+ does not link")
# A library names on its link line each library it calls.
plant(${module_cc} "#include \"auth/random.h\""
      "${module_cc} \\(library [a-z_]+\\) includes auth/random\\.h of auth, which [a-z_]+ links only through another library: name auth on its link line")
# Headers are searched for from the top of the tree only.
plant(policy/CMakeLists.txt "target_include_directories(policy PRIVATE \${PROJECT_SOURCE_DIR}/auth)"
      "policy: library policy searches [^ ]*/auth for headers")
# Every library goes through morva_library; the links form no cycle.
plant(policy/CMakeLists.txt "add_library(layer_stray STATIC \${PROJECT_SOURCE_DIR}/${policy_cc})"
      "policy: library layer_stray is made without morva_library")
plant(runtime/CMakeLists.txt "target_link_libraries(runtime PUBLIC policy)"
      "runtime links itself through its own libraries \\(a cycle\\)")

# The runtime's folders are layers (runtime/CMakeLists.txt lists them from
# the bottom: thread, container, log, conf, ...): an include that reaches
# up a layer is refused, from a source or a header, of the runtime or of a
# thread back end, and a file must lie in a layer.
first(thread_cc runtime/thread/*.cc)
first(log_h runtime/log/*.h)
first(conf_cc runtime/conf/*.cc)
first(packet_cc runtime/packet/*.cc)
foreach(var thread_cc log_h conf_cc packet_cc)
  string(REPLACE "." "\\." ${var}_re ${${var}})
endforeach()
plant(${thread_cc} "#include \"runtime/log/log.h\""
      "${thread_cc_re} \\(library runtime[a-z_]*\\) includes runtime/log/log\\.h of the layer log, above its own layer thread")
plant(${log_h} "#include \"runtime/conf/config.h\""
      "${log_h_re} \\(library runtime\\) includes runtime/conf/config\\.h of the layer conf, above its own layer log")
plant(${conf_cc} "#include <runtime/host/hostinfo.h>"
      "${conf_cc_re} \\(library runtime\\) includes runtime/host/hostinfo\\.h of the layer host, above its own layer conf")
plant(${packet_cc} "#include \"runtime/stats/stats.h\""
      "${packet_cc_re} \\(library runtime\\) includes runtime/stats/stats\\.h of the layer stats, above its own layer packet")
plant(runtime/thread/thread_single.cc "#include \"runtime/container/llist.h\""
      "runtime/thread/thread_single\\.cc \\(library runtime_single\\) includes runtime/container/llist\\.h of the layer container, above its own layer thread")
plant_file(runtime/extra/extra.h "#pragma once"
           "runtime/extra/extra\\.h \\(library runtime\\) is in no layer of runtime")

expect_clean("restored")
