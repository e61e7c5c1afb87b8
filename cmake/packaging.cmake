# Installation beyond the binaries, and the Debian package built from an existing build directory:
#   cpack --config <build>/CPackConfig.cmake -B <output directory>
# Included from the top-level CMakeLists.txt so that CPackConfig.cmake lands in the build directory.

set(KESTRUM_DEPLOY_DIR ${CMAKE_CURRENT_LIST_DIR}/../deploy)

# The unit names the binary by its installed path, which is known only when installing (CPack installs into
# /usr, a plain `cmake --install` into CMAKE_INSTALL_PREFIX).
install(CODE "
    file(READ \"${KESTRUM_DEPLOY_DIR}/kestrum.service\" unit)
    string(REPLACE \"/usr/bin/kestrum\" \"\${CMAKE_INSTALL_PREFIX}/bin/kestrum\" unit \"\${unit}\")
    set(unit_path \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/system/kestrum.service\")
    message(STATUS \"Installing: \${unit_path}\")
    file(WRITE \"\${unit_path}\" \"\${unit}\")
")
install(FILES ${KESTRUM_DEPLOY_DIR}/kestrum.sysusers DESTINATION lib/sysusers.d RENAME kestrum.conf)
install(FILES ${KESTRUM_DEPLOY_DIR}/nginx.conf ${KESTRUM_DEPLOY_DIR}/kestrum-proxy.conf
        DESTINATION share/doc/kestrum/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrum)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kestrum maintainers <maintainers@kestrum.example>")
set(CPACK_PACKAGE_VENDOR "Kestrum project")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small HTTP file-storage service with signed uploads")
# The summary is the package's synopsis line; this is the text below it.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "Kestrum stores uploaded files below its working directory and serves them
back under /uploads. A back end holding the service token signs each upload
and removal (HMAC-SHA1); kestrum-sign computes those signatures from the
shell. A systemd unit and nginx examples are included.")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # kestrum_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx, glusterfs-client")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${KESTRUM_DEPLOY_DIR}/debian/postinst)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Debug information stays: the fault report resolves its stack trace from it.
set(CPACK_STRIP_FILES OFF)

# dpkg-shlibdeps reads the exact library versions from the binaries; without it, name them by hand.
find_program(KESTRUM_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(KESTRUM_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libgcc-s1, libssl3, libyaml-cpp0.7, libexpat1")
endif()

include(CPack)
