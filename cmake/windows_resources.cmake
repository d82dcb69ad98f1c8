# The Windows executable's resources. The .ico is made at build time from the one
# drawing of the icon (src/shell/icons/talvoro.png), so the two never drift apart.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(TALVORO_RC_DIR ${CMAKE_BINARY_DIR}/resources)
add_custom_command(
  OUTPUT ${TALVORO_RC_DIR}/talvoro.ico
  COMMAND ${CMAKE_COMMAND} -E make_directory ${TALVORO_RC_DIR}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/make-ico ${PROJECT_SOURCE_DIR}/src/shell/icons/talvoro.png
          ${TALVORO_RC_DIR}/talvoro.ico
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/make-ico ${PROJECT_SOURCE_DIR}/src/shell/icons/talvoro.png
  COMMENT "Making the Windows icon")
add_custom_command(
  OUTPUT ${TALVORO_RC_DIR}/talvoro.res.o
  COMMAND ${CMAKE_RC_COMPILER} -O coff -I ${TALVORO_RC_DIR} -I ${PROJECT_SOURCE_DIR}/src/host/win32
          ${PROJECT_SOURCE_DIR}/src/host/win32/talvoro.rc ${TALVORO_RC_DIR}/talvoro.res.o
  DEPENDS ${PROJECT_SOURCE_DIR}/src/host/win32/talvoro.rc ${PROJECT_SOURCE_DIR}/src/host/win32/talvoro.manifest
          ${TALVORO_RC_DIR}/talvoro.ico
  COMMENT "Compiling the Windows resources")
add_custom_target(talvoro-resources DEPENDS ${TALVORO_RC_DIR}/talvoro.res.o)

function(talvoro_add_resources target)
  add_dependencies(${target} talvoro-resources)
  target_link_libraries(${target} PRIVATE ${TALVORO_RC_DIR}/talvoro.res.o)
endfunction()
