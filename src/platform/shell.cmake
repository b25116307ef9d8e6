# The desktop shell: window and web view, app scheme, bridge, tray, notifications, single
# instance, start at login. Included from this folder's CMakeLists.txt after taveno_platform.
find_package(PkgConfig REQUIRED)
pkg_check_modules(SHELL_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 libsoup-3.0)
pkg_check_modules(SHELL_BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
pkg_check_modules(SHELL_TRAY REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1 libnotify)
find_package(nlohmann_json 3 REQUIRED)

option(TAVENO_DEV_SERVER "Development builds: load the page from the development server on 127.0.0.1:1420" OFF)

target_sources(taveno_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/app_context.cpp
  ${CMAKE_CURRENT_LIST_DIR}/autostart.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gtk_confirm_dialog.cpp
  ${CMAKE_CURRENT_LIST_DIR}/gtk_shell.cpp
  ${CMAKE_CURRENT_LIST_DIR}/embedded_asset.cpp
  ${CMAKE_CURRENT_LIST_DIR}/main_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/png_image.cpp
  ${CMAKE_CURRENT_LIST_DIR}/shell_rules.cpp
  ${CMAKE_CURRENT_LIST_DIR}/web_window.cpp
)
target_link_libraries(taveno_platform PUBLIC nlohmann_json::nlohmann_json
  PRIVATE PkgConfig::SHELL_GTK PkgConfig::SHELL_BROTLIDEC PkgConfig::SHELL_TRAY)
target_compile_definitions(taveno_platform PRIVATE $<$<BOOL:${TAVENO_DEV_SERVER}>:TAVENO_DEV_SERVER=1>)

# The page: the Web UI's build once the ui/ project has its entry page, else the placeholder.
include(EmbedAssets)
set(TAVENO_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
option(TAVENO_EMBED_UI "Embed the Web UI's build (needs ui/package.json and ui/index.html)" ON)
if(TAVENO_EMBED_UI AND EXISTS ${TAVENO_UI_DIR}/package.json AND EXISTS ${TAVENO_UI_DIR}/index.html)
  # Each build tree builds the page into its own folder, so two trees never write one dist.
  set(ui_out ${CMAKE_CURRENT_BINARY_DIR}/ui-dist)
  file(GLOB_RECURSE ui_inputs CONFIGURE_DEPENDS ${TAVENO_UI_DIR}/src/* ${TAVENO_UI_DIR}/public/*
    ${TAVENO_UI_DIR}/*.ts ${TAVENO_UI_DIR}/*.json ${TAVENO_UI_DIR}/*.html)
  include(CloudSettings)
  set(TAVENO_SUPPORT_ADDRESS "support@tavenolabs.com" CACHE STRING "The support mailbox the help form names")
  # Rewritten only when a value changes, so a changed setting rebuilds the page.
  file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ui-cloud-settings.txt CONTENT
    "${TAVENO_VENDOR_SITE}\n${TAVENO_AGENTS_PROJECT_URL}\n${TAVENO_AGENTS_PUBLISHABLE_KEY}\n${TAVENO_ENGINE_PROJECT_URL}\n${TAVENO_ENGINE_PUBLISHABLE_KEY}\n${TAVENO_SUPPORT_ADDRESS}\n")
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/ui-build.stamp
    COMMAND ${CMAKE_COMMAND} -E env
      VITE_VENDOR_SITE=${TAVENO_VENDOR_SITE}
      VITE_AGENTS_PROJECT_URL=${TAVENO_AGENTS_PROJECT_URL}
      VITE_AGENTS_PUBLISHABLE_KEY=${TAVENO_AGENTS_PUBLISHABLE_KEY}
      VITE_ENGINE_PROJECT_URL=${TAVENO_ENGINE_PROJECT_URL}
      VITE_ENGINE_PUBLISHABLE_KEY=${TAVENO_ENGINE_PUBLISHABLE_KEY}
      VITE_SUPPORT_ADDRESS=${TAVENO_SUPPORT_ADDRESS}
      npm run --silent build -- --outDir ${ui_out} --emptyOutDir --bypass-lock
    COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_CURRENT_BINARY_DIR}/ui-build.stamp
    WORKING_DIRECTORY ${TAVENO_UI_DIR}
    DEPENDS ${ui_inputs} ${CMAKE_CURRENT_BINARY_DIR}/ui-cloud-settings.txt
    COMMENT "Building the Web UI"
    VERBATIM)
  taveno_embed_assets(taveno_app_assets FOLDER ${ui_out} NAMESPACE taveno::platform FUNCTION app_assets
    DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/ui-build.stamp)
else()
  taveno_embed_assets(taveno_app_assets FOLDER ${CMAKE_CURRENT_LIST_DIR}/placeholder
    NAMESPACE taveno::platform FUNCTION app_assets)
endif()

# The minisign public key that verifies downloaded updates: the Base64 text of the two-line
# public-key file. Without one the copy offers no updates.
set(TAVENO_UPDATER_PUBKEY "" CACHE STRING "Base64 of the minisign public-key text that signs updates")
if(NOT TAVENO_UPDATER_PUBKEY MATCHES "^[A-Za-z0-9+/=]*$")
  message(FATAL_ERROR "TAVENO_UPDATER_PUBKEY must be a Base64 text")
endif()
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/app_context.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  "TAVENO_UPDATER_PUBKEY=\"${TAVENO_UPDATER_PUBKEY}\"")
