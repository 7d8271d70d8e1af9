# Installing the program as a desktop application (`cmake --install`), and its Debian
# package (CPack's DEB generator, run by scripts/package).
include(GNUInstallDirs)

# The same texts as the compiled-in configuration; tests/integration/install checks that
# the installed files agree with it.
set(TAVRINCO_PRODUCT_NAME "Tavrinco")
set(TAVRINCO_DEEP_LINK_SCHEME "tavrinco")
set(TAVRINCO_CONTACT "The Tavrinco developers <dev@tavrinco.pt>")

set(packaging_out ${PROJECT_BINARY_DIR}/packaging)
set(packaging_in ${PROJECT_SOURCE_DIR}/packaging/linux)
configure_file(${packaging_in}/app.desktop.in ${packaging_out}/${TAVRINCO_IDENTIFIER}.desktop @ONLY)
configure_file(${packaging_in}/app.metainfo.xml.in ${packaging_out}/${TAVRINCO_IDENTIFIER}.metainfo.xml @ONLY)
# Debian wants the change log compressed at the highest level and without a time stamp.
configure_file(${packaging_in}/changelog.in ${packaging_out}/changelog @ONLY)
execute_process(COMMAND gzip -9nc ${packaging_out}/changelog OUTPUT_FILE ${packaging_out}/changelog.gz
                COMMAND_ERROR_IS_FATAL ANY)

# Two components, "program" and "desktop" (what the desktop reads: the entry, the metainfo,
# the icons, the documentation); a plain install and the package hold both.
install(TARGETS tavrinco RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT program)
install(FILES ${packaging_out}/${TAVRINCO_IDENTIFIER}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT desktop)
install(FILES ${packaging_out}/${TAVRINCO_IDENTIFIER}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT desktop)
# The icon files of the packaging data that the hicolor theme takes, at their pixel sizes
# (128x128@2x.png is 256 x 256).
foreach(icon "32x32.png=32x32" "128x128.png=128x128" "128x128@2x.png=256x256")
  string(REPLACE "=" ";" icon ${icon})
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES ${PROJECT_SOURCE_DIR}/src/config/icons/${file}
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps RENAME ${TAVRINCO_IDENTIFIER}.png
          COMPONENT desktop)
endforeach()
install(FILES ${packaging_in}/copyright ${packaging_out}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT desktop)

# Installed straight onto this machine (no DESTDIR, as a package build sets), the desktop's
# caches learn of the entry, its URL scheme and the icons, where their tools are present.
install(CODE "
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
    find_program(update_desktop_database update-desktop-database)
    if(update_desktop_database)
      execute_process(COMMAND \${update_desktop_database} -q \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/applications\")
    endif()
    find_program(gtk_update_icon_cache gtk-update-icon-cache)
    if(gtk_update_icon_cache)
      execute_process(COMMAND \${gtk_update_icon_cache} -q -f -t \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/icons/hicolor\")
    endif()
  endif()
" COMPONENT desktop)

# cpack installs what is built already; it builds no tests.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavrinco)
set(CPACK_PACKAGE_VENDOR "The ${TAVRINCO_PRODUCT_NAME} developers")
set(CPACK_PACKAGE_CONTACT "${TAVRINCO_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop companion for lawyers before the Portuguese courts")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${TAVRINCO_FRONTEND_ORIGIN}/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Updates are installed through the desktop's privilege prompt.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS pkexec)
set(CPACK_PACKAGE_DESCRIPTION "${TAVRINCO_PRODUCT_NAME} keeps a lawyer's cases on the Portuguese courts' portal up
to date, downloads their documents, and synchronises the lawyer's mailboxes
(IMAP or Microsoft 365) into a local cache, in one window that shows the
product's web front-end.")
include(CPack)
