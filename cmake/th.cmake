# th_library(NAME DIR [DEPS ...]): one static library from every .cc of a source folder.
function(th_library name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${dir}/*.cc)
  if(NOT srcs)
    set(srcs ${CMAKE_SOURCE_DIR}/cmake/empty.cc)
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${name} PUBLIC th_pch ${ARGN})
  target_precompile_headers(${name} REUSE_FROM th_pch_host)
endfunction()

# th_test(NAME DIR [WRAPPER]): one gtest binary from every *_test.cc of tests/DIR.
function(th_test name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*_test.cc)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE th_testsupport)
  target_precompile_headers(${name} REUSE_FROM th_pch_host)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES ENVIRONMENT "TH_BIN=${CMAKE_BINARY_DIR}/tarnhold;TH_SRC=${CMAKE_SOURCE_DIR}" ${ARGN})
endfunction()
