# cmake --install: the control library (headers, static and shared library,
# CMake package and pkg-config file), the board tools, the host programs with
# what they load (the simulator's libraries, the modules, the sample bit file),
# the board's load scripts and the programs' man pages. The layout is set at
# the top (MIVO_INSTALL_*).
include(CMakePackageConfigHelpers)

set(mivo_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/mivo)
install(TARGETS mivo_control mivo_control_shared EXPORT mivoTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${CMAKE_SOURCE_DIR}/include/mivo DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT mivoTargets NAMESPACE mivo:: DESTINATION ${mivo_cmake_dir})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/package/mivoConfig.cmake.in
  ${CMAKE_BINARY_DIR}/package/mivoConfig.cmake INSTALL_DESTINATION ${mivo_cmake_dir})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/package/mivoConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/package/mivoConfig.cmake ${CMAKE_BINARY_DIR}/package/mivoConfigVersion.cmake
  DESTINATION ${mivo_cmake_dir})
# The pkg-config file names its prefix relative to itself, so that it holds
# wherever the installation is put.
file(RELATIVE_PATH mivo_pc_to_prefix /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" mivo_pc_to_prefix "${mivo_pc_to_prefix}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/package/mivo.pc.in ${CMAKE_BINARY_DIR}/package/mivo.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/package/mivo.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# Programs: the board tools, and the host's (the simulated board's).
set(mivo_programs mivoctl mivo-bitinfo mivo-run mivo-sim-shell mkbit mivo-sim-config)
if(TARGET mivo-scope)
  list(APPEND mivo_programs mivo-scope)
endif()
install(TARGETS ${mivo_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS simkernel simboard simsystem LIBRARY DESTINATION ${MIVO_INSTALL_PRIVATE_LIBDIR})
set_target_properties(simkernel simboard simsystem PROPERTIES INSTALL_RPATH "$ORIGIN")
install(TARGETS mivointerrupt mivomotor LIBRARY DESTINATION ${MIVO_INSTALL_MODULEDIR})
install(FILES ${MIVO_SAMPLE_BIT} DESTINATION ${MIVO_INSTALL_DATADIR})
install(PROGRAMS ${CMAKE_SOURCE_DIR}/tools/board/mivo_load ${CMAKE_SOURCE_DIR}/tools/board/mivo_unload
  DESTINATION ${MIVO_INSTALL_DATADIR}/board)

# Man pages from the programs' own --help (help2man), where help2man is found
# and the programs run here.
find_program(MIVO_HELP2MAN help2man)
if(MIVO_HELP2MAN AND NOT CMAKE_CROSSCOMPILING)
  set(mivo_man_names
    "mivoctl|query and set the motor axes, run sessions on them"
    "mivo-bitinfo|show what FPGA bit files hold and whether config accepts them"
    "mivo-run|run the main job on the simulated board and report how the motors followed"
    "mivo-sim-shell|run mivoctl and mivo-bitinfo on the simulated board"
    "mkbit|write an FPGA configuration bit file")
  if(TARGET mivo-scope)
    list(APPEND mivo_man_names "mivo-scope|watch and drive the four axes in a browser")
  endif()
  set(pages "")
  foreach(entry ${mivo_man_names})
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 program)
    list(GET entry 1 name)
    set(page ${CMAKE_BINARY_DIR}/man/${program}.1)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${MIVO_HELP2MAN} --no-info --version-string=${PROJECT_VERSION} --name=${name}
        --source=mivo --output=${page} $<TARGET_FILE:${program}>
      DEPENDS ${program}
      VERBATIM
      COMMENT "Man page of ${program}")
    list(APPEND pages ${page})
  endforeach()
  add_custom_target(man_pages ALL DEPENDS ${pages})
  install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
else()
  message(STATUS "help2man not found (Debian package help2man): no man pages")
endif()
# mivo-sim-config has config's fixed command line and no --help: its page is written by hand.
install(FILES ${CMAKE_SOURCE_DIR}/tools/sim-config/mivo-sim-config.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
