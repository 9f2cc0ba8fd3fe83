# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) once per generator, after the
# install into its staging folder and before the packages are made from it.
#
# DEB: the staging folder holds one folder per component. Each package gets
# usr/share/doc/<package>/ with the copyright file and the changelog, and
# its manual pages compressed, as Debian policy asks.
# TGZ: the archive is unpacked anywhere, so its .pc finds the prefix from
# its own place instead of naming the staging folder.
set(staging "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
set(debian "${CPACK_SESSIONLINK_SOURCE_DIR}/packaging/debian")

if(CPACK_GENERATOR STREQUAL "DEB")
  # The changelog's newest entry must be the version packaged.
  file(STRINGS "${debian}/changelog" top LIMIT_COUNT 1)
  if(NOT top MATCHES "^sessionlink \\(${CPACK_PACKAGE_VERSION}\\) ")
    message(FATAL_ERROR "packaging/debian/changelog starts with '${top}', "
                        "not an entry for ${CPACK_PACKAGE_VERSION}")
  endif()
  set(SESSIONLINK_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
  foreach(pair IN LISTS CPACK_SESSIONLINK_DEB_PACKAGES)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 component)
    list(GET pair 1 package)
    set(root "${staging}/${component}/usr")
    if(NOT IS_DIRECTORY "${root}")
      continue()
    endif()
    set(doc "${root}/share/doc/${package}")
    file(MAKE_DIRECTORY "${doc}")
    configure_file("${debian}/copyright" "${doc}/copyright" @ONLY)
    configure_file("${debian}/changelog" "${doc}/changelog" @ONLY)
    file(GLOB_RECURSE pages "${root}/share/man/*")
    foreach(file IN LISTS pages ITEMS "${doc}/changelog")
      # -n: no name or time stamp in the .gz, so that a rebuild is the same.
      execute_process(COMMAND gzip -9nf "${file}" RESULT_VARIABLE status)
      if(NOT status EQUAL 0)
        message(FATAL_ERROR "gzip ${file} failed")
      endif()
    endforeach()
  endforeach()
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  set(pc "${staging}/${CPACK_SESSIONLINK_LIBDIR}/pkgconfig/sessionlink.pc")
  file(RELATIVE_PATH up "/p/${CPACK_SESSIONLINK_LIBDIR}/pkgconfig" "/p")
  string(REGEX REPLACE "/$" "" up "${up}")
  file(READ "${pc}" text)
  string(REGEX REPLACE "\nprefix=[^\n]*" "\nprefix=\${pcfiledir}/${up}" text "${text}")
  file(WRITE "${pc}" "${text}")
endif()
