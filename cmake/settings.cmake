# Build settings, compiled into the program through generated/tavrinco/build_settings.hpp.
# Each is a cache variable: -DNAME=value at configure time changes it.

set(TAVRINCO_IDENTIFIER "rozi.kelmora.tavrinco" CACHE STRING "Application identifier (names the data and cache folders)")
set(TAVRINCO_FRONTEND_ORIGIN "https://app.tavrinco.pt" CACHE STRING "Origin of the production web front-end")
set(TAVRINCO_DEV_FRONTEND_URL "http://localhost:3001/" CACHE STRING
    "Location of the development front-end: http, the loopback host name, port 3001, root path")
if(CMAKE_BUILD_TYPE STREQUAL "Debug")
  set(dev_default ON)
else()
  set(dev_default OFF)
endif()
option(TAVRINCO_DEV_FRONTEND "Open the development front-end instead of the production one" ${dev_default})

set(TAVRINCO_PORTAL_ORIGIN "https://citius.tribunaisnet.mj.pt" CACHE STRING "Origin of the court portal")
set(TAVRINCO_PORTAL_AUTH_COOKIE "00000000-0000-0000-0000-000000000000" CACHE STRING
    "Name of the portal's authentication cookie (a GUID that the portal fixes)")
set(TAVRINCO_MS_CLIENT_ID "00000000-0000-0000-0000-000000000000" CACHE STRING
    "Public client identifier registered with the Microsoft identity platform")
set(TAVRINCO_MS_IDENTITY_ORIGIN "https://login.microsoftonline.com" CACHE STRING "Microsoft identity platform origin")
set(TAVRINCO_MS_GRAPH_ORIGIN "https://graph.microsoft.com" CACHE STRING "Microsoft Graph origin")
set(TAVRINCO_UPDATE_ORIGIN "https://assets.tavrinco.pt" CACHE STRING "Origin of the self-update release manifest")
set(TAVRINCO_UPDATE_PUBKEY "" CACHE STRING
    "Self-update signing public key, minisign form: base64 (152 characters) of the two-line key file; empty: no update verifies")
if(NOT TAVRINCO_UPDATE_PUBKEY STREQUAL "" AND NOT TAVRINCO_UPDATE_PUBKEY MATCHES "^[A-Za-z0-9+/]+=*$")
  message(FATAL_ERROR "TAVRINCO_UPDATE_PUBKEY is not a base64 text")
endif()
string(LENGTH "${TAVRINCO_UPDATE_PUBKEY}" pubkey_length)
if(NOT pubkey_length EQUAL 0 AND NOT pubkey_length EQUAL 152)
  message(FATAL_ERROR "TAVRINCO_UPDATE_PUBKEY must be 152 characters of base64 (a minisign public key file)")
endif()

if(TAVRINCO_DEV_FRONTEND)
  set(TAVRINCO_DEV_FRONTEND_BOOL true)
else()
  set(TAVRINCO_DEV_FRONTEND_BOOL false)
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/build_settings.hpp.in
               ${PROJECT_BINARY_DIR}/generated/tavrinco/build_settings.hpp @ONLY)
