# quelmar_man_page(source output qmail_home ripmime [bsdtar tnef [sevenzip]]): the page
# with the fixed paths it names replaced by those of this build. Rewrites the
# output only when it changes, so an unchanged page is not installed again.
# Also runs as a script: cmake -DSOURCE=... -DOUTPUT=... -DQMAIL_HOME=...
#   -DRIPMIME=... [-DBSDTAR=... -DTNEF=... [-DSEVENZIP=...]] -P man_page.cmake
function(quelmar_man_page source output qmail_home ripmime)
  file(READ "${source}" text)
  string(REPLACE "/var/qmail" "${qmail_home}" text "${text}")
  string(REPLACE "/usr/local/bin/ripmime" "${ripmime}" text "${text}")
  if(ARGC GREATER 5)
    string(REPLACE "/usr/bin/bsdtar" "${ARGV4}" text "${text}")
    string(REPLACE "/usr/bin/tnef" "${ARGV5}" text "${text}")
  endif()
  if(ARGC GREATER 6)
    string(REPLACE "/usr/bin/7zz" "${ARGV6}" text "${text}")
  endif()
  set(old "")
  if(EXISTS "${output}")
    file(READ "${output}" old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE "${output}" "${text}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  quelmar_man_page("${SOURCE}" "${OUTPUT}" "${QMAIL_HOME}" "${RIPMIME}" ${BSDTAR} ${TNEF} ${SEVENZIP})
endif()
