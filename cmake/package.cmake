# The release archive: `cmake --build --preset windows --target package` gives
# factory_reset-<version>-win64.zip in the build folder, holding the exes this
# build tree made (the ones its tests ran: factory_reset.exe and the runner
# start_factory_reset.exe), USAGE.txt, THIRD-PARTY-NOTICES.txt (made from both
# exes' link maps and the project's own inputs) and SHA256SUMS over them.
# Those names are ENTRIES in release_zip.py, which refuses any other files;
# scripts/sign reads the same list. A file added here is added there.
# A script, not CPack: CPack's ZIP bytes change with the folder and the user.
# scripts/sign makes USAGE.txt and the notices again as below (release_zip.py,
# third_party_notices.py and the inputs file) and the archive from them, and
# signs only an archive of the same bytes.
set(_fr_zip "${CMAKE_BINARY_DIR}/factory_reset-${PROJECT_VERSION}-win64.zip")
set(_fr_usage "${CMAKE_BINARY_DIR}/package/USAGE.txt")
set(_fr_notices "${CMAKE_BINARY_DIR}/package/THIRD-PARTY-NOTICES.txt")
set(_fr_notice_inputs "${CMAKE_BINARY_DIR}/package/THIRD-PARTY-NOTICES.inputs")
if(FR_PYTHON3)
  add_custom_command(OUTPUT "${_fr_usage}"
    COMMAND "${FR_PYTHON3}" "${CMAKE_SOURCE_DIR}/cmake/release_zip.py" --usage
            "${PROJECT_VERSION}" "${_fr_usage}"
    DEPENDS "${CMAKE_SOURCE_DIR}/resources/USAGE.txt.in" "${CMAKE_SOURCE_DIR}/cmake/release_zip.py"
    VERBATIM)
  # The map is written by the link that makes the exe, so it always matches it.
  # The own inputs are the project's own objects and libraries linked into it:
  # any other input must come from a Debian package, or the notices stop the
  # build. Relative paths in a map are the link's, read from the folder named.
  file(GENERATE OUTPUT "${_fr_notice_inputs}" CONTENT
    "folder ${CMAKE_BINARY_DIR}\nmap $<JOIN:${FR_SHIPPED_LINK_MAPS},\nmap >\nown $<JOIN:${FR_OWN_LINK_INPUTS},\nown >\n")
  add_custom_command(OUTPUT "${_fr_notices}"
    COMMAND "${FR_PYTHON3}" "${CMAKE_SOURCE_DIR}/cmake/third_party_notices.py"
            "${_fr_notices}" "${_fr_notice_inputs}"
    DEPENDS factory_reset start_factory_reset "${CMAKE_SOURCE_DIR}/cmake/third_party_notices.py"
            "${CMAKE_SOURCE_DIR}/src/unicode/unicode_tables.cpp" "${_fr_notice_inputs}"
    VERBATIM)
  add_custom_command(OUTPUT "${_fr_zip}"
    COMMAND "${FR_PYTHON3}" "${CMAKE_SOURCE_DIR}/cmake/release_zip.py" "${_fr_zip}"
            "$<TARGET_FILE:factory_reset>" "$<TARGET_FILE:start_factory_reset>"
            "${_fr_usage}" "${_fr_notices}"
    DEPENDS factory_reset start_factory_reset "${_fr_usage}" "${_fr_notices}"
            "${CMAKE_SOURCE_DIR}/cmake/release_zip.py"
    VERBATIM)
  add_custom_target(package DEPENDS "${_fr_zip}")
else()
  add_custom_target(package
    COMMAND "${CMAKE_COMMAND}" -E echo "the package target needs python3"
    COMMAND "${CMAKE_COMMAND}" -E false
    VERBATIM)
endif()
