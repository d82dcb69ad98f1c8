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
# Two resource scripts: talvoro.rc for the program, tela_host.rc (the same with a
# manifest of its own) for the capture host. talvoro_add_resources(target [script name]).
set(TALVORO_RC_SOURCES ${PROJECT_SOURCE_DIR}/src/host/win32/talvoro.rc ${PROJECT_SOURCE_DIR}/src/host/win32/talvoro.manifest
                       ${PROJECT_SOURCE_DIR}/src/host/win32/tela_host.rc
                       ${PROJECT_SOURCE_DIR}/src/host/win32/tela_host.manifest)
if(MSVC)
  # rc.exe through CMake's RC language; the linker must not add a manifest of its own.
  add_custom_target(talvoro-icon DEPENDS ${TALVORO_RC_DIR}/talvoro.ico)
  foreach(script talvoro tela_host)
    set_source_files_properties(${PROJECT_SOURCE_DIR}/src/host/win32/${script}.rc PROPERTIES
      INCLUDE_DIRECTORIES "${TALVORO_RC_DIR};${PROJECT_SOURCE_DIR}/src/host/win32"
      OBJECT_DEPENDS "${TALVORO_RC_DIR}/talvoro.ico;${TALVORO_RC_SOURCES}")
  endforeach()
  function(talvoro_add_resources target)
    set(script talvoro)
    if(ARGC GREATER 1)
      set(script ${ARGV1})
    endif()
    add_dependencies(${target} talvoro-icon)
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/host/win32/${script}.rc)
    target_link_options(${target} PRIVATE /MANIFEST:NO)
  endfunction()
  return()
endif()

# MinGW: windres into an object file linked like any other.
foreach(script talvoro tela_host)
  add_custom_command(
    OUTPUT ${TALVORO_RC_DIR}/${script}.res.o
    COMMAND ${CMAKE_RC_COMPILER} -O coff -I ${TALVORO_RC_DIR} -I ${PROJECT_SOURCE_DIR}/src/host/win32
            ${PROJECT_SOURCE_DIR}/src/host/win32/${script}.rc ${TALVORO_RC_DIR}/${script}.res.o
    DEPENDS ${TALVORO_RC_SOURCES} ${TALVORO_RC_DIR}/talvoro.ico
    COMMENT "Compiling the Windows resources (${script}.rc)")
  add_custom_target(${script}-resources DEPENDS ${TALVORO_RC_DIR}/${script}.res.o)
endforeach()

function(talvoro_add_resources target)
  set(script talvoro)
  if(ARGC GREATER 1)
    set(script ${ARGV1})
  endif()
  add_dependencies(${target} ${script}-resources)
  target_link_libraries(${target} PRIVATE ${TALVORO_RC_DIR}/${script}.res.o)
endfunction()
