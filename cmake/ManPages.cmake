# The man pages name the paths of their install: the project's version (@PROJECT_VERSION@),
# the folder of kavlo's sample driver (@KAVLO_DATADIR@), the folder of miret's settings file
# (@SYSCONFDIR@) and that of the USB cable's udev rule (@UDEV_RULESDIR@). They are written
# twice: into build/man/ with the paths of the configured prefix (man -l build/man/kavlo.1),
# and at install time with the prefix of that install, so that "cmake --install build
# --prefix DIR" gives pages that name DIR's files.

# Where miret.conf is installed: a path relative to the prefix where the configuration folder
# lies under it (so that --prefix moves it along), an absolute one where GNUInstallDirs puts
# it outside (/etc for the prefix /usr).
string(FIND "${CMAKE_INSTALL_FULL_SYSCONFDIR}/" "${CMAKE_INSTALL_PREFIX}/" sysconf_at)
if(sysconf_at EQUAL 0)
  set(MIRET_CONF_DESTINATION ${CMAKE_INSTALL_SYSCONFDIR})
else()
  set(MIRET_CONF_DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR})
endif()
# kavlo's sample driver and its source.
set(KAVLO_DATA_DESTINATION ${CMAKE_INSTALL_DATADIR}/kavlo)

# install_man_page(PAGE): PAGE (a file of the current source folder) into build/man/ and into
# man1/ of the install.
function(install_man_page page)
  get_filename_component(name ${page} NAME)
  set(KAVLO_DATADIR ${CMAKE_INSTALL_PREFIX}/${KAVLO_DATA_DESTINATION})
  set(UDEV_RULESDIR ${CMAKE_INSTALL_PREFIX}/lib/udev/rules.d)
  if(IS_ABSOLUTE ${MIRET_CONF_DESTINATION})
    set(SYSCONFDIR ${MIRET_CONF_DESTINATION})
  else()
    set(SYSCONFDIR ${CMAKE_INSTALL_PREFIX}/${MIRET_CONF_DESTINATION})
  endif()
  configure_file(${page} ${CMAKE_BINARY_DIR}/man/${name} @ONLY)
  set(source ${CMAKE_CURRENT_SOURCE_DIR}/${page})
  set(written ${CMAKE_CURRENT_BINARY_DIR}/installed-man/${name})
  install(CODE "
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    set(KAVLO_DATADIR \"\${CMAKE_INSTALL_PREFIX}/${KAVLO_DATA_DESTINATION}\")
    set(UDEV_RULESDIR \"\${CMAKE_INSTALL_PREFIX}/lib/udev/rules.d\")
    if(IS_ABSOLUTE \"${MIRET_CONF_DESTINATION}\")
      set(SYSCONFDIR \"${MIRET_CONF_DESTINATION}\")
    else()
      set(SYSCONFDIR \"\${CMAKE_INSTALL_PREFIX}/${MIRET_CONF_DESTINATION}\")
    endif()
    configure_file(\"${source}\" \"${written}\" @ONLY)
    file(INSTALL \"${written}\" DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1\")
  ")
endfunction()
