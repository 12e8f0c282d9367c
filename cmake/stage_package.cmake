# Run by CPack once the files to package are staged (CPACK_TEMPORARY_DIRECTORY), for
# what only the packages hold.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(root "${CPACK_TEMPORARY_DIRECTORY}/usr")
  # Debian keeps manual pages and changelogs gzipped (-9n: best compression, no name or
  # time stamp, so that the package is reproducible).
  file(GLOB_RECURSE pages "${root}/*.1")
  list(FILTER pages INCLUDE REGEX "/man/man1/[^/]+\\.1$")
  set(doc "${root}/share/doc/dralk")
  file(MAKE_DIRECTORY "${doc}" "${root}/share/lintian/overrides")
  file(COPY "${CPACK_DRALK_STAGED}/copyright" "${CPACK_DRALK_STAGED}/changelog" DESTINATION "${doc}")
  file(COPY "${CPACK_DRALK_SOURCE_DIR}/packaging/lintian-overrides"
       DESTINATION "${root}/share/lintian/overrides")
  file(RENAME "${root}/share/lintian/overrides/lintian-overrides"
       "${root}/share/lintian/overrides/dralk")
  foreach(file IN LISTS pages ITEMS "${doc}/changelog")
    execute_process(COMMAND gzip -9nf ${file} RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "gzip failed on ${file}")
    endif()
  endforeach()
  # The compiler's and the C library's version strings (.comment) are of no use in an
  # installed binary.
  file(GLOB programs "${root}/bin/*")
  foreach(program IN LISTS programs)
    execute_process(COMMAND ${CPACK_DRALK_OBJCOPY} --remove-section=.comment ${program}
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "objcopy failed on ${program}")
    endif()
  endforeach()
endif()
