# memory.html rendered by headless Chromium (Debian packages chromium, chromium-driver): the
# regions the page lists for a tile must be the profile's, with no script error. The test skips
# when Chromium is missing; its screenshot is kept under artefacts/ in the build tree.
if(VEK_BUILD_TESTS)
  add_executable(vekc_memory_html_chromium ${CMAKE_CURRENT_LIST_DIR}/testdata/memory_html_chromium.cpp)
  target_link_libraries(vekc_memory_html_chromium PRIVATE vekc_driver GTest::gtest GTest::gtest_main)
  target_compile_options(vekc_memory_html_chromium PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  add_test(NAME vekc.memory_html_chromium COMMAND vekc_memory_html_chromium)
  set_tests_properties(vekc.memory_html_chromium PROPERTIES
                       ENVIRONMENT "VEKC_ARTEFACT_DIR=${CMAKE_BINARY_DIR}/artefacts"
                       SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]"
                       TIMEOUT 300)
endif()
