# The files the server serves from memory, turned into gen/embedded.cc at build time.
# Add a file: one NAME=FILE item below and its declaration in src/server/embedded.h.
add_executable(th_embed ${CMAKE_SOURCE_DIR}/cmake/embed.cc ${CMAKE_SOURCE_DIR}/src/base/codec.cc)
target_include_directories(th_embed PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(th_embed PRIVATE ZLIB::ZLIB)

set(TH_QRCODE_JS ${CMAKE_SOURCE_DIR}/node_modules/qrcode-generator/qrcode.js)
if(NOT EXISTS ${TH_QRCODE_JS})
  message(FATAL_ERROR "node_modules/qrcode-generator is missing: run scripts/deps.sh (npm install)")
endif()

# The pages are put together from gen/web: web/ with every script and style sheet minified
# (esbuild, a Debian package; without it they are copied unchanged). web/ stays the source.
# esbuild writes non-ASCII text as escapes and index.html uses character references, so the
# page is pure ASCII: the browser decodes, scans and compiles that markedly faster than UTF-8.
file(GLOB_RECURSE TH_WEB_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/*)
find_program(TH_ESBUILD esbuild)
if(NOT TH_ESBUILD)
  message(WARNING "esbuild not found (scripts/deps.sh installs it): the page is embedded unminified")
endif()
set(TH_WEB_GEN ${CMAKE_BINARY_DIR}/gen/web)
set(TH_WEB_BUILT)
foreach(src ${TH_WEB_FILES})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/web ${src})
  set(out ${TH_WEB_GEN}/${rel})
  get_filename_component(outDir ${out} DIRECTORY)
  if(TH_ESBUILD AND src MATCHES "\\.(js|css)$")
    # Scripts stay scripts (top-level names are kept); the target keeps older phones' browsers.
    set(cmd ${TH_ESBUILD} ${src} --minify --log-level=warning
        --target=chrome64,firefox60,safari12,edge79 --outfile=${out})
  else()
    set(cmd ${CMAKE_COMMAND} -E copy ${src} ${out})
  endif()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${outDir}
    COMMAND ${cmd}
    DEPENDS ${src}
    VERBATIM)
  list(APPEND TH_WEB_BUILT ${out})
endforeach()

set(TH_EMBED_ITEMS
  mainPage=page:${TH_WEB_GEN}/index.html
  mainPageGz=gzip:page:${TH_WEB_GEN}/index.html
  localPage=page:${TH_WEB_GEN}/local/index.html
  qrcodeJS=${TH_QRCODE_JS}
  iconPNG=${TH_WEB_GEN}/icon.png)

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
  DEPENDS th_embed ${TH_WEB_BUILT} ${TH_QRCODE_JS} ${TH_WEB_CHECK}
  COMMENT "Embedding the web files"
  VERBATIM)
target_sources(th_server PRIVATE ${CMAKE_BINARY_DIR}/gen/embedded.cc)
set_source_files_properties(${CMAKE_BINARY_DIR}/gen/embedded.cc PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
