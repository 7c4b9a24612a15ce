# make install and make package: the programs in PREFIX/bin, their manual
# pages (gzipped, as Debian wants them) in PREFIX/share/man/man1, what
# "vezerira-admin init" copies into a new installation (the compiled catalogs
# and the zone files) in PREFIX/${VZ_SHARE_DIR}, the bash completion, and the
# copyright and changelog in PREFIX/share/doc/vezerira. The Debian package
# (CPack's DEB generator) installs the same files under /usr.

set(VZ_PACKAGE_DIR ${CMAKE_BINARY_DIR}/packaging)
configure_file(${CMAKE_SOURCE_DIR}/packaging/changelog.Debian.in
               ${VZ_PACKAGE_DIR}/changelog.Debian @ONLY)
# gzip -n: no name or time stamp inside, so the same sources give the same files.
set(vz_gzipped)
foreach(source ${CMAKE_SOURCE_DIR}/man/vezerira.1 ${CMAKE_SOURCE_DIR}/man/vezerira-admin.1
               ${VZ_PACKAGE_DIR}/changelog.Debian)
  get_filename_component(name ${source} NAME)
  add_custom_command(
    OUTPUT ${VZ_PACKAGE_DIR}/${name}.gz
    COMMAND sh -c "gzip -9 -n -c \"$1\" > \"$2\"" gzip ${source} ${VZ_PACKAGE_DIR}/${name}.gz
    DEPENDS ${source}
    VERBATIM)
  list(APPEND vz_gzipped ${VZ_PACKAGE_DIR}/${name}.gz)
endforeach()
add_custom_target(vz_package_files ALL DEPENDS ${vz_gzipped})

set(vz_data_permissions FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ
    DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                          WORLD_READ WORLD_EXECUTE)
install(TARGETS vezerira vezerira-admin RUNTIME DESTINATION bin)
install(FILES ${VZ_PACKAGE_DIR}/vezerira.1.gz ${VZ_PACKAGE_DIR}/vezerira-admin.1.gz
        DESTINATION share/man/man1)
install(DIRECTORY ${VZ_INSTALL_TREE}/catalog ${VZ_INSTALL_TREE}/zoneinfo
        DESTINATION ${VZ_SHARE_DIR} ${vz_data_permissions})
install(FILES ${CMAKE_SOURCE_DIR}/packaging/bash-completion/vezerira-admin
        DESTINATION share/bash-completion/completions)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/copyright ${VZ_PACKAGE_DIR}/changelog.Debian.gz
        DESTINATION share/doc/vezerira)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vezerira)
set(CPACK_PACKAGE_VERSION ${VZ_VERSION})
set(CPACK_DEBIAN_PACKAGE_RELEASE ${VZ_PACKAGE_RELEASE})
set(CPACK_PACKAGE_VENDOR "the vezerira developers")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Vezerira Developers <vezerira@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "daily selection step of a batch workload scheduler")
# The extended description; the synopsis line is the summary above.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
  "vezerira reads the master schedule database of an installation once per
production day, selects the job streams whose run cycles match the date,
orders them by their dependencies, start times and priorities, and writes
the production schedule file. vezerira-admin lays out installations, loads
schedules and calendars, checks and rebuilds the database, and prints the
systemd timer that runs the selection every day.")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
