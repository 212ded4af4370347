# The files the server serves from memory, turned into gen/embedded.cc at build time.
# Add a file: one NAME=FILE item below and its declaration in src/server/embedded.h.
add_executable(th_embed ${CMAKE_SOURCE_DIR}/cmake/embed.cc ${CMAKE_SOURCE_DIR}/src/base/codec.cc)
target_include_directories(th_embed PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(th_embed PRIVATE ZLIB::ZLIB)

set(TH_QRCODE_JS ${CMAKE_SOURCE_DIR}/node_modules/qrcode-generator/qrcode.js)
if(NOT EXISTS ${TH_QRCODE_JS})
  message(FATAL_ERROR "node_modules/qrcode-generator is missing: run scripts/deps.sh (npm install)")
endif()

# The pages are put together from gen/web: web/ with every style sheet and classic script
# minified, and each page's ES modules bundled by esbuild (a Debian package) from its entry
# module into one script. web/ stays the source.
# esbuild writes non-ASCII text as escapes and index.html uses character references, so the
# page is pure ASCII: the browser decodes, scans and compiles that markedly faster than UTF-8.
# The bundles are fully minified: the front door's prefix rewrite finds the string literals it
# rewrites in them ('/rapi..., "/health") and xu('/'), which the shell calls as a property so
# that the name stays.
file(GLOB_RECURSE TH_WEB_FILES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/*)
file(GLOB_RECURSE TH_WEB_MODULES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/web/app/*.js ${CMAKE_SOURCE_DIR}/web/local/*.js)
set(TH_WEB_ENTRIES app/head.js app/main.js app/texts.js app/views.js local/local.js)
# The views' script leaves out the core, ui and shell modules it imports; the application's script
# hands them over at run time (window.thReq, web/app/main.js), so that both share one copy of each.
set(TH_VIEWS_SHARED)
foreach(layer core ui shell)
  list(APPEND TH_VIEWS_SHARED --external:../${layer}/* --external:../../${layer}/*)
endforeach()
list(APPEND TH_VIEWS_SHARED "--banner:js=(function(require){" "--footer:js=})(window.thReq);")
find_program(TH_ESBUILD esbuild)
if(NOT TH_ESBUILD)
  message(FATAL_ERROR "esbuild is missing (scripts/deps.sh installs it): it bundles the page's modules")
endif()
set(TH_ESBUILD_TARGET --target=chrome64,firefox60,safari12,edge79 --log-level=warning)
set(TH_WEB_GEN ${CMAKE_BINARY_DIR}/gen/web)
set(TH_WEB_BUILT)
foreach(src ${TH_WEB_FILES})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/web ${src})
  set(out ${TH_WEB_GEN}/${rel})
  get_filename_component(outDir ${out} DIRECTORY)
  set(deps ${src})
  if(rel IN_LIST TH_WEB_ENTRIES)
    # The target keeps older phones' browsers.
    set(cmd ${TH_ESBUILD} ${src} --bundle --format=iife --minify ${TH_ESBUILD_TARGET} --outfile=${out})
    if(rel STREQUAL "app/views.js")
      list(APPEND cmd ${TH_VIEWS_SHARED})
    endif()
    set(deps ${TH_WEB_MODULES})
  elseif(rel MATCHES "^(app|local)/.*\\.js$" OR rel MATCHES "(^|/)(package\\.json|eslint\\.json|README\\.md)$")
    continue()
  elseif(src MATCHES "\\.(js|css)$")
    set(cmd ${TH_ESBUILD} ${src} --minify ${TH_ESBUILD_TARGET} --outfile=${out})
  else()
    set(cmd ${CMAKE_COMMAND} -E copy ${src} ${out})
  endif()
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${outDir}
    COMMAND ${cmd}
    DEPENDS ${deps}
    VERBATIM)
  list(APPEND TH_WEB_BUILT ${out})
endforeach()

set(TH_EMBED_ITEMS
  mainPage=page:${TH_WEB_GEN}/index.html
  mainPageGz=gzip:page:${TH_WEB_GEN}/index.html
  localPage=page:${TH_WEB_GEN}/local/index.html
  textsJS=${TH_WEB_GEN}/app/texts.js
  textsJSGz=gzip:${TH_WEB_GEN}/app/texts.js
  viewsJS=${TH_WEB_GEN}/app/views.js
  viewsJSGz=gzip:${TH_WEB_GEN}/app/views.js
  qrcodeJS=${TH_QRCODE_JS}
  iconPNG=${TH_WEB_GEN}/icon.png
  licensesTxt=${CMAKE_SOURCE_DIR}/data/licenses.txt)

add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/gen/embedded.cc
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gen
  COMMAND th_embed ${CMAKE_BINARY_DIR}/gen/embedded.cc ${TH_EMBED_ITEMS}
  DEPENDS th_embed ${TH_WEB_BUILT} ${TH_QRCODE_JS} ${CMAKE_SOURCE_DIR}/data/licenses.txt
  COMMENT "Embedding the web files"
  VERBATIM)
target_sources(th_server PRIVATE ${CMAKE_BINARY_DIR}/gen/embedded.cc)
set_source_files_properties(${CMAKE_BINARY_DIR}/gen/embedded.cc PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
