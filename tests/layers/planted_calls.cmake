# The call check (tools/objcycles, as BuildCheck.NoCallCycleJoinsModules
# runs it over the runtime) against calls planted one at a time in a copy
# of the runtime's object files.  Run with cmake -P and
#   -DSOURCE=<the tree> -DBUILD=<its build tree> -DWORK=<a scratch folder>
#   -DCXX=<C++ compiler> -DPYTHON=<Python 3> -DLAYERS=<the runtime's layers, comma-separated>
# The copy holds the archives and object files of runtime and
# runtime_threads and names the source tree as the build tree does.  It is
# checked clean, then with one object made anew from its source with a
# planted call appended (a call that goes up a layer), expecting the check
# to fail and name the call; the object is put back each time.
cmake_minimum_required(VERSION 3.25)
foreach(var SOURCE BUILD WORK CXX PYTHON LAYERS)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "planted_calls: -D${var}=... is missing")
  endif()
endforeach()

set(copy ${WORK}/build)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${copy}/runtime/CMakeFiles)
file(WRITE ${copy}/CMakeCache.txt "CMAKE_HOME_DIRECTORY:INTERNAL=${SOURCE}\n")
foreach(lib runtime runtime_threads)
  if(NOT EXISTS ${BUILD}/runtime/lib${lib}.a)
    message(FATAL_ERROR "planted_calls: ${BUILD}/runtime/lib${lib}.a is not built")
  endif()
  file(COPY ${BUILD}/runtime/lib${lib}.a DESTINATION ${copy}/runtime)
  file(COPY ${BUILD}/runtime/CMakeFiles/${lib}.dir DESTINATION ${copy}/runtime/CMakeFiles
       FILES_MATCHING PATTERN "*.o")
endforeach()

# The check over the copy; <rc> and <out> get its exit status and output.
function(check rc out)
  execute_process(COMMAND ${PYTHON} ${SOURCE}/tools/objcycles --layers runtime=${LAYERS} ${copy} runtime
                          runtime_threads
                  RESULT_VARIABLE status OUTPUT_VARIABLE text ERROR_VARIABLE text)
  set(${rc} ${status} PARENT_SCOPE)
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

function(expect_clean when)
  check(rc out)
  if(NOT rc EQUAL 0)
    message(SEND_ERROR "the ${when} copy does not pass the check:\n${out}")
  endif()
endfunction()

# plant(<library> <source> <lines> <expected>...): makes the object of
# <source> (under runtime/) of <library> anew from the source with <lines>
# appended, expects the check to fail with output that matches every
# <expected>, and puts the object back.
function(plant lib source lines)
  set(obj ${copy}/runtime/CMakeFiles/${lib}.dir/${source}.o)
  if(NOT EXISTS ${obj})
    message(FATAL_ERROR "planted_calls: no object ${obj}")
  endif()
  file(RENAME ${obj} ${obj}.clean)
  file(READ ${SOURCE}/runtime/${source} text)
  file(WRITE ${WORK}/planted.cc "${text}\n${lines}\n")
  execute_process(COMMAND ${CXX} -std=c++20 -I${SOURCE} -c ${WORK}/planted.cc -o ${obj}
                  RESULT_VARIABLE crc ERROR_VARIABLE cerr)
  if(NOT crc EQUAL 0)
    file(RENAME ${obj}.clean ${obj})
    message(FATAL_ERROR "planted_calls: the planted ${source} does not compile:\n${cerr}")
  endif()
  check(rc out)
  file(RENAME ${obj}.clean ${obj})
  if(rc EQUAL 0)
    message(SEND_ERROR "${source} + '${lines}': the check passed:\n${out}")
    return()
  endif()
  foreach(expected ${ARGN})
    if(NOT out MATCHES "${expected}")
      message(SEND_ERROR "${source} + '${lines}': the output lacks '${expected}':\n${out}")
      return()
    endif()
  endforeach()
  message(STATUS "caught: ${source} + ${lines}")
endfunction()

expect_clean("clean")

# The threads back end logging again, as it did: a call up from the threads
# to the log, and with it a knot (the log locks through the threads).
plant(runtime_threads thread/thread.cc
      "#include \"runtime/log/log.h\"\nvoid planted_report() { log_message(\"401 planted\"); }"
      "call up [0-9]+: runtime/thread/thread\\.cc \\(layer thread\\) -> runtime/log/log\\.cc \\(layer log\\)"
      "cycle [0-9]+: .*runtime/thread/thread\\.cc -> runtime/log/log\\.cc  \\(log_message")
# A call up that makes no knot: the configuration asking for the host name.
plant(runtime conf/atomic_file.cc
      "#include \"runtime/host/hostname.h\"\nint planted_name(char* buf) { return getmyhostname(buf, 8); }"
      "call up [0-9]+: runtime/conf/atomic_file\\.cc \\(layer conf\\) -> runtime/host/hostname\\.cc \\(layer host\\)")

expect_clean("restored")
