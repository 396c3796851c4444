# Run at install time (see install.cmake), with QUELMAR_QMAIL_HOME,
# QUELMAR_USER, QUELMAR_GROUP, QUELMAR_EXAMPLE_LIST and QUELMAR_HELPERS set.
set(root "$ENV{DESTDIR}${QUELMAR_QMAIL_HOME}")

# The scanner runs as the SMTP service's user and makes one directory per
# message here; nobody else needs to look in.
set(work_root "${root}/quelmar")
message(STATUS "Installing: ${work_root} (mode 0750)")
file(MAKE_DIRECTORY "${work_root}")
execute_process(COMMAND chmod 0750 "${work_root}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot set mode 0750 on ${work_root}")
endif()

# Ownership can only be given by root, and only to accounts that exist; a
# staged install by an ordinary user leaves it to the package's own scripts.
execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
if(uid STREQUAL "0")
  foreach(kind user group)
    if(kind STREQUAL "user")
      set(name "${QUELMAR_USER}")
      set(db passwd)
      set(cmd chown)
    else()
      set(name "${QUELMAR_GROUP}")
      set(db group)
      set(cmd chgrp)
    endif()
    if(name STREQUAL "")
      continue()
    endif()
    execute_process(COMMAND getent ${db} "${name}" RESULT_VARIABLE missing
      OUTPUT_QUIET ERROR_QUIET)
    if(missing EQUAL 0)
      execute_process(COMMAND ${cmd} "${name}" "${work_root}" RESULT_VARIABLE rc)
      if(NOT rc EQUAL 0)
        message(FATAL_ERROR "cannot ${cmd} ${name} ${work_root}")
      endif()
    else()
      message(STATUS "No ${kind} ${name} on this system: ${work_root} keeps its ${kind}")
    endif()
  endforeach()
else()
  message(STATUS "Not root: ${work_root} keeps its owner; give it to ${QUELMAR_USER}:${QUELMAR_GROUP}")
endif()

# The list is the administrator's policy: an existing one, or a link standing
# in its place, is never replaced.
set(list_file "${root}/control/qlattach")
if(EXISTS "${list_file}" OR IS_SYMLINK "${list_file}")
  message(STATUS "Keeping: ${list_file}")
else()
  # file(INSTALL) puts DESTDIR in front by itself.
  file(INSTALL DESTINATION "${QUELMAR_QMAIL_HOME}/control" TYPE FILE
    FILES "${QUELMAR_EXAMPLE_LIST}" RENAME qlattach
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endif()

# The programs the scanner starts come from Debian packages: without one,
# the messages that need it are deferred (71), so say which is missing.
foreach(helper IN LISTS QUELMAR_HELPERS)
  string(REGEX REPLACE "=.*" "" path "${helper}")
  string(REGEX REPLACE ".*=" "" package "${helper}")
  if(NOT EXISTS "${path}")
    message(WARNING "quelmar needs ${path}: install the Debian package ${package}")
  endif()
endforeach()
