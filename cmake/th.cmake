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

# th_test(NAME DIR [PROPERTY VALUE ...]): one gtest binary from every *_test.cc of tests/DIR. A wrapper
# named in TH_TEST_WRAPPER_<NAME> runs the binary, for discovery and for every test.
function(th_test name dir)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*_test.cc)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE th_testsupport)
  target_precompile_headers(${name} REUSE_FROM th_pch_host)
  if(TH_TEST_WRAPPER_${name})
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${TH_TEST_WRAPPER_${name}})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES ENVIRONMENT "TH_BIN=${CMAKE_BINARY_DIR}/tarnhold;TH_SRC=${CMAKE_SOURCE_DIR}" ${ARGN})
endfunction()
