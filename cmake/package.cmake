# The release archive: `cmake --build --preset windows --target package` gives
# factory_reset-<version>-win64.zip in the build folder, holding the exes this
# build tree made (the ones its tests ran: factory_reset.exe and the runner
# start_factory_reset.exe), USAGE.txt, THIRD-PARTY-NOTICES.txt (made from both
# exes' link maps and the project's own inputs) and SHA256SUMS over them.
# Those names are ENTRIES in release_zip.py, which refuses any other files;
# scripts/sign reads the same list. A file added here is added there.
# A script, not CPack: CPack's ZIP bytes change with the folder and the user.
configure_file("${CMAKE_SOURCE_DIR}/resources/USAGE.txt.in" "${CMAKE_BINARY_DIR}/package/USAGE.txt"
  @ONLY NEWLINE_STYLE CRLF)

set(_fr_zip "${CMAKE_BINARY_DIR}/factory_reset-${PROJECT_VERSION}-win64.zip")
set(_fr_notices "${CMAKE_BINARY_DIR}/package/THIRD-PARTY-NOTICES.txt")
if(FR_PYTHON3)
  # The map is written by the link that makes the exe, so it always matches it.
  # --own names the project's own objects and libraries linked into it: any
  # other input must come from a Debian package, or the notices stop the build.
  # Relative paths in a map are the link's, so it runs where the links run.
  add_custom_command(OUTPUT "${_fr_notices}"
    COMMAND "${FR_PYTHON3}" "${CMAKE_SOURCE_DIR}/cmake/third_party_notices.py"
            "${_fr_notices}" ${FR_SHIPPED_LINK_MAPS} --own ${FR_OWN_LINK_INPUTS}
    DEPENDS factory_reset start_factory_reset "${CMAKE_SOURCE_DIR}/cmake/third_party_notices.py"
            "${CMAKE_SOURCE_DIR}/src/unicode/unicode_tables.cpp"
    WORKING_DIRECTORY "${CMAKE_BINARY_DIR}"
    COMMAND_EXPAND_LISTS
    VERBATIM)
  add_custom_command(OUTPUT "${_fr_zip}"
    COMMAND "${FR_PYTHON3}" "${CMAKE_SOURCE_DIR}/cmake/release_zip.py" "${_fr_zip}"
            "$<TARGET_FILE:factory_reset>" "$<TARGET_FILE:start_factory_reset>"
            "${CMAKE_BINARY_DIR}/package/USAGE.txt" "${_fr_notices}"
    DEPENDS factory_reset start_factory_reset "${CMAKE_BINARY_DIR}/package/USAGE.txt" "${_fr_notices}"
            "${CMAKE_SOURCE_DIR}/cmake/release_zip.py"
    VERBATIM)
  add_custom_target(package DEPENDS "${_fr_zip}")
else()
  add_custom_target(package
    COMMAND "${CMAKE_COMMAND}" -E echo "the package target needs python3"
    COMMAND "${CMAKE_COMMAND}" -E false
    VERBATIM)
endif()
