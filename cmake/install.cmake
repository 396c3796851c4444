# make install: the programs into qmail's bin directory, the scanner's
# work root, the attachment list when there is none yet, the manual pages and
# the documentation. DESTDIR is honoured throughout, so a packager can stage
# the whole tree; the qmail home is the one the programs were built with.
include(GNUInstallDirs)

set(QUELMAR_USER "qmaild" CACHE STRING
  "owner of the scanner's work root: the user qmail-smtpd runs as")
set(QUELMAR_GROUP "qmail" CACHE STRING
  "group of the scanner's work root")

set(quelmar_programs quelmar quelmar-expand)
foreach(program IN ITEMS quelmar-ctlbuild quelmar-check)
  if(TARGET ${program})
    list(APPEND quelmar_programs ${program})
  endif()
endforeach()
install(TARGETS ${quelmar_programs}
  RUNTIME DESTINATION "${QMAIL_HOME}/bin"
  PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
              GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The pages name the fixed paths; a build for another qmail home, ripmime or
# archive lister gets pages that name the paths it really uses.
include(${CMAKE_CURRENT_LIST_DIR}/man_page.cmake)
set(quelmar_man_pages "")
foreach(page quelmar.8 quelmar-ctlbuild.8 quelmar-check.8)
  quelmar_man_page("${PROJECT_SOURCE_DIR}/man/${page}" "${PROJECT_BINARY_DIR}/man/${page}"
    "${QMAIL_HOME}" "${RIPMIME}" "${BSDTAR}" "${TNEF}" "${SEVENZIP}" "${PDFDETACH}")
  list(APPEND quelmar_man_pages "${PROJECT_BINARY_DIR}/man/${page}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${PROJECT_SOURCE_DIR}/man/${page}")
endforeach()
install(FILES ${quelmar_man_pages} DESTINATION "${CMAKE_INSTALL_MANDIR}/man8")
install(FILES README.md doc/qlattach.example DESTINATION "${CMAKE_INSTALL_DOCDIR}")

# The work root and the list need ownership and a never-overwrite rule that
# install(FILES) cannot express. The defaults below may be overridden when the
# install script is run by hand: cmake -DQUELMAR_USER=... -P cmake_install.cmake
install(CODE "
if(NOT DEFINED QUELMAR_USER)
  set(QUELMAR_USER \"${QUELMAR_USER}\")
endif()
if(NOT DEFINED QUELMAR_GROUP)
  set(QUELMAR_GROUP \"${QUELMAR_GROUP}\")
endif()
set(QUELMAR_QMAIL_HOME \"${QMAIL_HOME}\")
set(QUELMAR_EXAMPLE_LIST \"${PROJECT_SOURCE_DIR}/doc/qlattach.example\")
set(QUELMAR_HELPERS \"${RIPMIME}=ripmime;${BSDTAR}=libarchive-tools;${TNEF}=tnef;${SEVENZIP}=7zip;${PDFDETACH}=poppler-utils\")
")
install(SCRIPT "${PROJECT_SOURCE_DIR}/cmake/install_tree.cmake")
