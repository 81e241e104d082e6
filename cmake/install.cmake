# cmake --install and the Debian package: the command in bin/, the module and
# its description in lib/quiltora/ (where an installed quiltora looks, as
# ../lib/quiltora from its own folder), the presets in share/quiltora/, and a
# man page made from the command's own help.
if(NOT TARGET quiltora OR NOT TARGET quiltora_plugin)
  return()
endif()

install(TARGETS quiltora RUNTIME DESTINATION bin)
install(TARGETS quiltora_plugin LIBRARY DESTINATION lib/quiltora)
install(FILES ${PROJECT_BINARY_DIR}/bin/Quiltora.pipl DESTINATION lib/quiltora)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/presets/ DESTINATION share/quiltora/presets)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/quiltora)

set(man_page ${PROJECT_BINARY_DIR}/man/quiltora.1)
add_custom_command(OUTPUT ${man_page}
  COMMAND ${CMAKE_COMMAND} -DQUILTORA=$<TARGET_FILE:quiltora> -DPLUGIN=$<TARGET_FILE:quiltora_plugin>
          -DOUTPUT=${man_page} -DVERSION=${PROJECT_VERSION} -P ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
  DEPENDS quiltora quiltora_plugin ${PROJECT_SOURCE_DIR}/cmake/man_page.cmake
  COMMENT "Writing the man page from quiltora's help")
add_custom_target(quiltora_man ALL DEPENDS ${man_page})
install(FILES ${man_page} DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quiltora)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quiltora engineers <quiltora@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Quiltora pattern effect: the quiltora renderer and its module")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
# Dependencies from the shared libraries the command and the module link.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Shipped without debug sections (the build folder keeps them).
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
# Only what install() names above; test programs are not installed.
include(CPack)
