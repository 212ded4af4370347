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
# named in TH_TEST_WRAPPER_<NAME> runs the binary, for discovery and for every test. Suites named
# "...Soak" (soak and load runs that must take real time) get the ctest label "slow": `make test`
# leaves them out, `make test-all` runs them. The ThreadSanitizer build makes only the binaries
# in TH_TSAN_SUITES, each with the tests its gtest filter TH_TEST_FILTER_<NAME> names (all when
# unset; "A.*:B.*-A.Left" leaves A.Left out) and no soak suite.
function(th_test name dir)
  set(want "*")
  if(TH_TSAN)
    if(NOT name IN_LIST TH_TSAN_SUITES)
      return()
    endif()
    if(TH_TEST_FILTER_${name})
      set(want ${TH_TEST_FILTER_${name}})
    endif()
  endif()
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/${dir}/*_test.cc)
  if(NOT srcs)
    return()
  endif()
  add_executable(${name} ${srcs})
  target_link_libraries(${name} PRIVATE th_testsupport)
  target_precompile_headers(${name} REUSE_FROM th_pch_test)
  if(TH_TEST_WRAPPER_${name})
    set_property(TARGET ${name} PROPERTY CROSSCOMPILING_EMULATOR ${TH_TEST_WRAPPER_${name}})
  endif()
  # One variable only: gtest_discover_tests splits a list into properties of their own, which
  # lost the "slow" label after it. TH_SRC is set at start by tests/support/tempdir.cc.
  set(env "TH_BIN=${CMAKE_BINARY_DIR}/tarnhold")
  # A filter with a negative part of its own gets the soak suites added to that part.
  if(want MATCHES "-")
    set(want "${want}:*Soak.*")
  else()
    set(want "${want}-*Soak.*")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "${want}"
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES ENVIRONMENT "${env}" ${ARGN})
  if(NOT TH_TSAN)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "*Soak.*"
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      PROPERTIES ENVIRONMENT "${env}" LABELS slow ${ARGN})
  endif()
endfunction()
