# cmake --install of a build, into a scratch DESTDIR that already holds an
# administrator's configuration: the programs land where they are looked
# for, nothing else lands (no stand-in, no test program), and no file of
# the configuration directory is replaced, on the first install or on a
# second one.  Run with cmake -P and
#   -DBUILD=<build dir> -DWORK=<a scratch folder> -DPREFIX=<install prefix>
#   -DCONFIGDIR=<configuration directory> -DLOGDIR=<log directory>
cmake_minimum_required(VERSION 3.25)
foreach(var BUILD WORK PREFIX CONFIGDIR LOGDIR)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "install_check: -D${var}=... is missing")
  endif()
endforeach()

set(dest ${WORK}/dest)
set(cfg ${dest}${CONFIGDIR})
set(pages ${cfg}/nuvra/htdocs_obrix)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${pages} ${WORK}/elsewhere)
set(failures 0)

function(fail)
  message(SEND_ERROR "install_check: ${ARGN}")
  math(EXPR n "${failures} + 1")
  set(failures ${n} PARENT_SCOPE)
endfunction()

function(mode_of path out)
  execute_process(COMMAND stat -c %a ${path} OUTPUT_VARIABLE m OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${out} "${m}" PARENT_SCOPE)
endfunction()

# The administrator's configuration before any install: rules, an edited
# text file of the web login, a page that is a link to a file elsewhere
# (not there yet), and a directory mode of their own.
file(WRITE ${cfg}/gateway.cf "<> 192.0.2.0&8 allow 0.0.0.0 (53/udp noauth)\n")
file(WRITE ${pages}/oobhtml.cf "<!--org greeting1--> Edited by the administrator.\n")
file(CREATE_LINK ${WORK}/elsewhere/login.htm ${pages}/login.htm SYMBOLIC)
file(CHMOD ${cfg} DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE)

function(install_once round)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${dest} ${CMAKE_COMMAND} --install ${BUILD}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "install_check: install ${round} failed (${rc}):\n${out}")
  endif()
endfunction()

# What must be there after each install, and what must stay as it was.
function(check round)
  foreach(program bin/sarnex bin/tavrin bin/fesslid bin/olvast bin/nuvrad cgi-bin/nuvraui)
    if(NOT EXISTS ${dest}${PREFIX}/${program} OR IS_DIRECTORY ${dest}${PREFIX}/${program})
      fail("${round}: ${PREFIX}/${program} was not installed")
    else()
      mode_of(${dest}${PREFIX}/${program} m)
      if(NOT m MATCHES "^7[0-7][0-7]$")
        fail("${round}: ${PREFIX}/${program} is not executable (mode ${m})")
      endif()
    endif()
  endforeach()
  foreach(page edit.htm help.htm helpedit.htm redirect.htm)
    if(NOT EXISTS ${pages}/${page})
      fail("${round}: the page ${page} is not in ${CONFIGDIR}/nuvra/htdocs_obrix")
    endif()
    if(NOT EXISTS ${dest}${PREFIX}/share/morva/htdocs/${page})
      fail("${round}: the page ${page} is not in ${PREFIX}/share/morva/htdocs")
    endif()
  endforeach()

  # Every file that landed is one of the system's: a file under the
  # programs' folders or the shipped copies, or a page.
  file(GLOB_RECURSE landed LIST_DIRECTORIES false RELATIVE ${dest} ${dest}/*)
  foreach(f ${landed})
    set(f /${f})
    if(f MATCHES "^${CONFIGDIR}/gateway\\.cf$" OR f MATCHES "^${CONFIGDIR}/nuvra/htdocs_obrix/[a-z]+\\.(htm|cf)$")
      continue()
    endif()
    if(NOT f MATCHES "^${PREFIX}/(bin/(sarnex|tavrin|fesslid|olvast|nuvrad)|cgi-bin/nuvraui|share/morva/(htdocs|examples)/[a-z]+\\.(htm|cf))$")
      fail("${round}: ${f} is not a file of the system")
    endif()
  endforeach()

  file(READ ${cfg}/gateway.cf text)
  if(NOT text STREQUAL "<> 192.0.2.0&8 allow 0.0.0.0 (53/udp noauth)\n")
    fail("${round}: gateway.cf was changed")
  endif()
  file(READ ${pages}/oobhtml.cf text)
  if(NOT text STREQUAL "<!--org greeting1--> Edited by the administrator.\n")
    fail("${round}: the edited oobhtml.cf was overwritten")
  endif()
  if(NOT IS_SYMLINK ${pages}/login.htm)
    fail("${round}: the link login.htm was replaced")
  endif()
  if(EXISTS ${WORK}/elsewhere/login.htm)
    fail("${round}: the install wrote through the link login.htm")
  endif()
  mode_of(${cfg} m)
  if(NOT m STREQUAL "750")
    fail("${round}: the configuration directory's mode became ${m} (was 750)")
  endif()
  mode_of(${dest}${LOGDIR} m)
  if(NOT m STREQUAL "700")
    fail("${round}: the log directory was not made 0700 (${m})")
  endif()
  set(failures ${failures} PARENT_SCOPE)
endfunction()

install_once(first)
check(first)
# A page the first install put there, edited since, stays through the next.
file(WRITE ${pages}/edit.htm "edited after the first install\n")
install_once(second)
check(second)
file(READ ${pages}/edit.htm text)
if(NOT text STREQUAL "edited after the first install\n")
  fail("second: edit.htm, edited after the first install, was overwritten")
endif()

if(failures GREATER 0)
  message(FATAL_ERROR "install_check: ${failures} failure(s)")
endif()
file(REMOVE_RECURSE ${WORK})
message(STATUS "install_check: passed")
