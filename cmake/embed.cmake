# The files the server serves from memory, turned into gen/embedded.cc at build time.
# Add a file: one NAME=FILE item below and its declaration in src/server/embedded.h.
add_executable(th_embed ${CMAKE_SOURCE_DIR}/cmake/embed.cc)

set(TH_QRCODE_JS ${CMAKE_SOURCE_DIR}/node_modules/qrcode-generator/qrcode.js)
if(NOT EXISTS ${TH_QRCODE_JS})
  message(FATAL_ERROR "node_modules/qrcode-generator is missing: run scripts/deps.sh (npm install)")
endif()

file(GLOB_RECURSE TH_WEB_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/*)
set(TH_EMBED_ITEMS
  mainPage=page:${CMAKE_SOURCE_DIR}/web/index.html
  localPage=page:${CMAKE_SOURCE_DIR}/web/local/index.html
  qrcodeJS=${TH_QRCODE_JS}
  iconPNG=${CMAKE_SOURCE_DIR}/web/icon.png)

# Every page script must parse: a syntax error fails the build instead of a blank page.
find_program(TH_NODE_CHECK node)
set(TH_WEB_CHECK)
if(TH_NODE_CHECK)
  file(GLOB_RECURSE TH_WEB_JS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/*.js)
  set(TH_WEB_CHECK ${CMAKE_BINARY_DIR}/gen/webcheck.stamp)
  set(TH_CHECK_CMDS)
  foreach(js ${TH_WEB_JS})
    list(APPEND TH_CHECK_CMDS COMMAND ${TH_NODE_CHECK} --check ${js})
  endforeach()
  add_custom_command(
    OUTPUT ${TH_WEB_CHECK}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gen
    ${TH_CHECK_CMDS}
    COMMAND ${CMAKE_COMMAND} -E touch ${TH_WEB_CHECK}
    DEPENDS ${TH_WEB_JS}
    COMMENT "Checking the page scripts"
    VERBATIM)
endif()

add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/gen/embedded.cc
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gen
  COMMAND th_embed ${CMAKE_BINARY_DIR}/gen/embedded.cc ${TH_EMBED_ITEMS}
  DEPENDS th_embed ${TH_WEB_FILES} ${TH_QRCODE_JS} ${TH_WEB_CHECK}
  COMMENT "Embedding the web files"
  VERBATIM)
target_sources(th_server PRIVATE ${CMAKE_BINARY_DIR}/gen/embedded.cc)
set_source_files_properties(${CMAKE_BINARY_DIR}/gen/embedded.cc PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
