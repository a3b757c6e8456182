# Part of the install (cmake/install.cmake sets morva_configdir,
# morva_logdir and morva_pages first): makes the configuration and log
# directories when they are missing and puts each page of the web login in
# <configdir>/nuvra/htdocs_obrix unless something of that name is there.
# What exists is left alone: its contents, its mode, and where a symbolic
# link points.

# Makes a directory that does not exist yet, with the mode given; one that
# exists (or a link of that name) is left as it is.
function(morva_make_dir dir)
  if(EXISTS "${dir}" OR IS_SYMLINK "${dir}")
    return()
  endif()
  file(MAKE_DIRECTORY "${dir}")
  file(CHMOD "${dir}" DIRECTORY_PERMISSIONS ${ARGN})
  message(STATUS "Made directory: ${dir}")
endfunction()

# The web server's user reads the configuration directory (the web login's
# pages, oobprotos.cf) and reaches the two sockets there; the secrets in it
# are made 0600.  The logs are root's.
morva_make_dir("${morva_configdir}" OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
               WORLD_READ WORLD_EXECUTE)
morva_make_dir("${morva_configdir}/nuvra" OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
               WORLD_READ WORLD_EXECUTE)
morva_make_dir("${morva_configdir}/nuvra/htdocs_obrix" OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
               GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
morva_make_dir("${morva_logdir}" OWNER_READ OWNER_WRITE OWNER_EXECUTE)

foreach(page ${morva_pages})
  get_filename_component(name "${page}" NAME)
  set(target "${morva_configdir}/nuvra/htdocs_obrix/${name}")
  if(EXISTS "${target}" OR IS_SYMLINK "${target}")
    message(STATUS "Kept (not overwritten): ${target}")
  elseif(NOT IS_DIRECTORY "${morva_configdir}/nuvra/htdocs_obrix")
    message(STATUS "Skipped: ${morva_configdir}/nuvra/htdocs_obrix is not a directory")
    break()
  else()
    file(COPY_FILE "${page}" "${target}")
    file(CHMOD "${target}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    message(STATUS "Installing: ${target}")
  endif()
endforeach()
