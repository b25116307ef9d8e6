# Build settings of the vendor's cloud: its website and the two hosted projects the desk signs in
# to, each with its publishable key. The backend compiles in the website; the page gets all five.
include_guard(GLOBAL)

set(TAVENO_VENDOR_SITE "https://app.tavenolabs.com" CACHE STRING
  "The vendor's site (app API and language-model relay): https, host and optional port, no trailing /")
if(NOT TAVENO_VENDOR_SITE MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?$")
  message(FATAL_ERROR "TAVENO_VENDOR_SITE must be https:// followed by a host (and port), without a path or trailing /")
endif()

set(TAVENO_AGENTS_PROJECT_URL "https://agents-db.tavenolabs.com" CACHE STRING
  "Base URL of the hosted project behind the TavenoDesk account (agents, buyers)")
set(TAVENO_AGENTS_PUBLISHABLE_KEY "tv_publishable_AgentsProjectPlaceholderKey0001" CACHE STRING
  "Publishable key of the agents project")
set(TAVENO_ENGINE_PROJECT_URL "https://engine-db.tavenolabs.com" CACHE STRING
  "Base URL of the hosted TavenoEngine project")
set(TAVENO_ENGINE_PUBLISHABLE_KEY "tv_publishable_EngineProjectPlaceholderKey0001" CACHE STRING
  "Publishable key of the engine project")
foreach(var TAVENO_AGENTS_PROJECT_URL TAVENO_ENGINE_PROJECT_URL)
  if(NOT ${var} MATCHES "^https://" OR ${var} MATCHES "/$")
    message(FATAL_ERROR "${var} must begin with https:// and must not end in /")
  endif()
endforeach()
