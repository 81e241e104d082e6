# cmake --install and the Debian package: the command in bin/, the module and
# its description (and the modules of TIFF and EXR, of more image formats and of the preview) in lib/quiltora/ (where an installed quiltora looks, as
# ../lib/quiltora from its own folder), the presets in share/quiltora/, and a
# man page made from the command's own help.
if(NOT TARGET quiltora OR NOT TARGET quiltora_plugin)
  return()
endif()

install(TARGETS quiltora RUNTIME DESTINATION bin)
install(TARGETS quiltora_plugin LIBRARY DESTINATION lib/quiltora)
# The module of image formats beyond PNG and WebP, which the command loads
# from ../lib/quiltora when it meets one (images/more_formats.h).
install(TARGETS quiltora_images_more LIBRARY DESTINATION lib/quiltora)
# The module of TIFF and EXR (libtiff and OpenEXR), loaded alike when the
# command reads or writes such a file (images/tiff_exr_formats.h).
install(TARGETS quiltora_images_tiff_exr LIBRARY DESTINATION lib/quiltora)
# The preview's module (the command with its HTTP server), loaded by
# quiltora preview from ../lib/quiltora (cli/preview_apart.h).
install(TARGETS quiltora_preview_module LIBRARY DESTINATION lib/quiltora)
install(FILES ${PROJECT_BINARY_DIR}/bin/Quiltora.pipl DESTINATION lib/quiltora)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/presets/ DESTINATION share/quiltora/presets)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
        DESTINATION share/doc/quiltora)

# The man page and the changelog are installed compressed, as Debian's
# policy asks (gzip -n: no name or time in the header, so the bytes are the
# same on every build).
find_program(GZIP gzip REQUIRED)
set(man_page ${PROJECT_BINARY_DIR}/man/quiltora.1)
add_custom_command(OUTPUT ${man_page}.gz
  COMMAND ${CMAKE_COMMAND} -DQUILTORA=$<TARGET_FILE:quiltora> -DPLUGIN=$<TARGET_FILE:quiltora_plugin>
          -DOUTPUT=${man_page} -DVERSION=${PROJECT_VERSION} -P ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
  COMMAND ${GZIP} -9nf ${man_page}
  DEPENDS quiltora quiltora_plugin ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
  COMMENT "Writing the man page from quiltora's help")
configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${PROJECT_BINARY_DIR}/debian/changelog @ONLY)
add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/debian/changelog.gz
  COMMAND ${GZIP} -9nkf ${PROJECT_BINARY_DIR}/debian/changelog
  DEPENDS ${PROJECT_BINARY_DIR}/debian/changelog)
add_custom_target(quiltora_man ALL DEPENDS ${man_page}.gz ${PROJECT_BINARY_DIR}/debian/changelog.gz)
install(FILES ${man_page}.gz DESTINATION share/man/man1)
install(FILES ${PROJECT_BINARY_DIR}/debian/changelog.gz DESTINATION share/doc/quiltora)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quiltora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quiltora engineers <engineers@quiltora.example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "lattice pattern effect: the quiltora renderer and its module")
set(CPACK_PACKAGE_DESCRIPTION "The quiltora command renders the Quiltora effect, a rotated lattice of tiles
over an image, through its own offline host: stills and frame sequences from
image files, every control as an option, presets with keyframes, a preview in
the browser, and render farm jobs for Slurm (farm slurm, farm status).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# Dependencies from the shared libraries the command and the module link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Shipped without debug sections (the build folder keeps them).
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
# The module sits under /usr/lib, which would have CPack call ldconfig from
# generated maintainer scripts; it is loaded by its path, so ours do nothing.
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/cmake/debian/postinst ${PROJECT_SOURCE_DIR}/cmake/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# Only what install() names above; test programs are not installed.
include(CPack)
