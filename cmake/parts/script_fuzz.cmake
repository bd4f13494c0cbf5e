# The script parser's fuzz run for CTest: the scripting sources and the fuzz harness built with
# AddressSanitizer and UndefinedBehaviorSanitizer; what they call elsewhere comes from the engine library.
# The run replays the seed corpus, then tries random and mutated inputs for a few seconds.
if(MARIVEL_BUILD_TESTS)
  file(GLOB_RECURSE MARIVEL_SCRIPTING_SOURCES CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/scripting/*.cpp)
  set(MARIVEL_SCRIPT_FUZZ_DIR ${CMAKE_CURRENT_SOURCE_DIR}/tests/fuzz/script_parser)
  add_executable(script_parser_fuzz ${MARIVEL_SCRIPTING_SOURCES} ${MARIVEL_SCRIPT_FUZZ_DIR}/fuzz_target.cpp
                                    ${MARIVEL_SCRIPT_FUZZ_DIR}/driver.cpp)
  target_compile_options(script_parser_fuzz PRIVATE -O1 -g1 -fno-omit-frame-pointer
                         -fsanitize=address,undefined -fno-sanitize-recover=all)
  target_link_options(script_parser_fuzz PRIVATE -fsanitize=address,undefined)
  # The scripting sources keep the library's batches (one directory each); line tables suffice for reports.
  if(MARIVEL_UNITY)
    set_target_properties(script_parser_fuzz PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  endif()
  # The sanitized scripting objects come first, so the library's own copies of them are never linked.
  target_link_libraries(script_parser_fuzz PRIVATE marivel_engine)
  enable_testing()
  add_test(NAME script_parser_fuzz
           COMMAND script_parser_fuzz --seconds 3 ${MARIVEL_SCRIPT_FUZZ_DIR}/corpus)
  set_tests_properties(script_parser_fuzz PROPERTIES TIMEOUT 60
    ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1;UBSAN_OPTIONS=print_stacktrace=1")
endif()
