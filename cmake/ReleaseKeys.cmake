# What a copy people install must carry: the vendor's update signing key and the desk's own
# Google and Microsoft registrations. A copy built without them would offer updates and sign-ins
# it can never complete, so a release build (TAVENO_RELEASE, set by the release preset) refuses
# to configure without them unless TAVENO_TEST_BUILD says it is meant for testing. The dev and
# test builds set neither and keep their empty or stand-in values. The top-level CMakeLists
# includes this file; `cmake -D... -P` runs it alone with the same variables.
set(TAVENO_MICROSOFT_CLIENT_ID_PLACEHOLDER "4f6d2a1c-8e3b-4c57-9a0d-2b1e7c9f5a34")

if(TAVENO_RELEASE AND NOT TAVENO_TEST_BUILD)
  set(missing "")
  foreach(var TAVENO_UPDATER_PUBKEY TAVENO_GOOGLE_CLIENT_ID TAVENO_GOOGLE_CLIENT_SECRET)
    if("${${var}}" STREQUAL "")
      list(APPEND missing ${var})
    endif()
  endforeach()
  if("${TAVENO_MICROSOFT_CLIENT_ID}" STREQUAL "" OR
     "${TAVENO_MICROSOFT_CLIENT_ID}" STREQUAL "${TAVENO_MICROSOFT_CLIENT_ID_PLACEHOLDER}")
    list(APPEND missing TAVENO_MICROSOFT_CLIENT_ID)
  endif()
  if(missing)
    list(JOIN missing ", " names)
    message(FATAL_ERROR "A release build needs the vendor's own ${names} (give each with -D). "
      "For a build meant for testing, add -DTAVENO_TEST_BUILD=ON.")
  endif()
endif()
