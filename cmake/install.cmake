# Installing on a firewall host: cmake --install <build dir> (DESTDIR is
# honoured).  The programs look for their files in fixed places unless the
# environment names others (MORVADIR, MORVACONFIGDIR, MORVALOGDIR,
# MORVABINDIR), so the defaults here are those places:
#
#   <prefix>/bin            sarnex, tavrin, fesslid, olvast, nuvrad (the
#                           program directory is <MORVADIR>/bin, and MORVADIR
#                           defaults to /usr/velmar, the default prefix)
#   <prefix>/cgi-bin        nuvraui, the web login, run by the web server
#   <prefix>/share/morva    the web login's pages and sample files, the
#                           copies shipped with this build
#   MORVA_INSTALL_CONFIGDIR the configuration directory (/var/lib/zelt):
#                           made when missing; the web login's pages are put
#                           in nuvra/htdocs_obrix there only where no file of
#                           that name is
#   MORVA_INSTALL_LOGDIR    the log directory (/var/log/zelt), made when
#                           missing
#
# No stand-in, test program or tool is installed, and no file in the
# configuration directory is ever overwritten: the administrator's rules,
# users and edited pages stay as they are.  A directory that exists keeps its
# mode.  With another prefix or other directories the programs need the
# environment variables that name them.

# The prefix and the two directories are set at the top of the tree
# (CMakeLists.txt), where the tests read them too.

# The daemons.  Their targets carry the program names (sarnexd is sarnex,
# nuvradd is nuvrad); under MORVA_FUZZ there are none.
foreach(target sarnexd tavrin fesslid olvast nuvradd)
  if(TARGET ${target})
    install(TARGETS ${target} RUNTIME DESTINATION bin)
  endif()
endforeach()
if(TARGET nuvrauicgi)
  install(TARGETS nuvrauicgi RUNTIME DESTINATION cgi-bin)
endif()

set(morva_htdocs ${PROJECT_SOURCE_DIR}/nuvra/nuvraui/htdocs)
file(GLOB morva_pages ${morva_htdocs}/*.htm ${morva_htdocs}/*.cf)
if(morva_pages)
  install(FILES ${morva_pages} DESTINATION share/morva/htdocs)
endif()
file(GLOB morva_samples ${PROJECT_SOURCE_DIR}/nuvra/nuvraui/samples/*)
if(morva_samples)
  install(FILES ${morva_samples} DESTINATION share/morva/examples)
endif()

# The configuration and log directories, and the pages where the web login
# reads them (nuvraui.htmldir defaults to <configdir>/nuvra/htdocs_obrix).
# Nothing that exists there is replaced, nor followed when it is a symbolic
# link.
install(CODE "
set(morva_configdir \"\$ENV{DESTDIR}${MORVA_INSTALL_CONFIGDIR}\")
set(morva_logdir \"\$ENV{DESTDIR}${MORVA_INSTALL_LOGDIR}\")
set(morva_pages \"${morva_pages}\")
")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/install_config.cmake)
