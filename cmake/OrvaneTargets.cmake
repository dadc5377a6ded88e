# Shared build settings and helpers for the project's libraries, tests and benchmarks.

add_library(orvane_build_flags INTERFACE)
target_compile_options(orvane_build_flags INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
target_include_directories(orvane_build_flags INTERFACE ${PROJECT_SOURCE_DIR})
# asio picks its handler allocator from whether a C++ library header came
# before it, which differs between files; one fixed choice keeps its inline
# allocate and free functions matching across the program.
target_compile_definitions(orvane_build_flags INTERFACE ASIO_DISABLE_STD_ALIGNED_ALLOC)

# ORVANE_WERROR: every warning fails the build, and a local that hides
# another local or a parameter is a warning too.
set(ORVANE_STRICT_WARNINGS)
if(ORVANE_WERROR)
  set(ORVANE_STRICT_WARNINGS -Werror -Wshadow=local)
  target_compile_options(orvane_build_flags INTERFACE ${ORVANE_STRICT_WARNINGS})
endif()

if(ORVANE_SANITIZE STREQUAL "address")
  target_compile_options(orvane_build_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(orvane_build_flags INTERFACE -fsanitize=address,undefined)
  # Whole-program time bounds of the tests (test_support/program_bound.hpp)
  # times 2: with a plugin call stuck, the console ended 2.15-2.25 s after
  # SIGINT here (2.02 s plain) and the GUI 2.40-2.61 s after SIGTERM
  # (2.07-2.31 s), too close to 3 s for a loaded machine.
  set(ORVANE_SANITIZER_TIME_FACTOR 2)
elseif(ORVANE_SANITIZE STREQUAL "thread")
  target_compile_options(orvane_build_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(orvane_build_flags INTERFACE -fsanitize=thread)
  # Times 3: with a plugin call stuck, the console ended 3.04 s after SIGINT
  # here (2.02 s plain) and the GUI 3.6-4.0 s after SIGTERM (2.07-2.31 s), one
  # second of it the runtime's own wait at exit for threads still running
  # (atexit_sleep_ms); 3 leaves room for a loaded machine.
  set(ORVANE_SANITIZER_TIME_FACTOR 3)
elseif(NOT ORVANE_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ORVANE_SANITIZE must be empty, 'address' or 'thread'")
endif()

# A fuzz build gives every library coverage instrumentation, not just the
# harness, so libFuzzer sees the branches of the code under test. The
# no-link runtime keeps the ordinary programs of such a build linking.
if(ORVANE_BUILD_FUZZ)
  target_compile_options(orvane_build_flags INTERFACE -fsanitize=fuzzer-no-link)
  target_link_options(orvane_build_flags INTERFACE -fsanitize=fuzzer-no-link)
endif()

# orvane_library(<name> DIR <dir> [DEPS <targets>...])
# A static library of every .cpp directly in DIR (tests/ and fuzz/ are left out).
function(orvane_library name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  if(NOT sources)
    # A library whose sources are still to come.
    set(placeholder ${CMAKE_CURRENT_BINARY_DIR}/${name}_placeholder.cpp)
    file(WRITE ${placeholder} "namespace { [[maybe_unused]] int placeholder = 0; }\n")
    set(sources ${placeholder})
  endif()
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC orvane_build_flags Threads::Threads ${ARG_DEPS})
endfunction()

# orvane_tests(<name> DIR <dir> [DEPS <targets>...] [WHOLE <registrar libs>...] [LABELS ...] [RESOURCE_LOCK ...]
#              [RUN_SERIAL])
# One test program from every *_test.cpp in DIR, each case registered with CTest with a timeout.
# RUN_SERIAL: each case runs with no other test beside it (real-time streams that a busy CPU would starve).
function(orvane_tests name)
  if(NOT ORVANE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "RUN_SERIAL" "DIR;TIMEOUT" "DEPS;WHOLE;RESOURCE_LOCK" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp)
  if(NOT sources)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 60)
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE orvane_test_support ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  foreach(lib IN LISTS ARG_WHOLE)
    target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
  endforeach()
  # Only the test programs get the factor, so a change of it rebuilds only them.
  if(ORVANE_SANITIZER_TIME_FACTOR)
    target_compile_definitions(${name} PRIVATE ORVANE_SANITIZER_TIME_FACTOR=${ORVANE_SANITIZER_TIME_FACTOR})
  endif()
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK "${ARG_RESOURCE_LOCK}")
  endif()
  if(ARG_RUN_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  # NO_PRETTY_VALUES: ctest shows the names the test program uses, which every
  # parameterised suite makes readable (test_support/param_name.hpp).
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES PROPERTIES ${props})
endfunction()

# Links libraries that hold static registrars so that the linker keeps them.
function(orvane_link_registrars target)
  foreach(lib IN LISTS ARGN)
    target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
  endforeach()
endfunction()

# orvane_benchmark(<name> SOURCES ... DEPS ...)
function(orvane_benchmark name)
  if(NOT ORVANE_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;WHOLE" ${ARGN})
  find_package(benchmark REQUIRED)
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  foreach(lib IN LISTS ARG_WHOLE)
    target_link_libraries(${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
  endforeach()
endfunction()

set(ORVANE_FUZZ_REPLAY_SECONDS 8 CACHE STRING "Time bound of each fuzz replay test's mutations, in seconds (0: none)")

# orvane_fuzz_target(<name> SOURCE <file> DEPS <libs> [CORPUS <dir>])
# The source defines LLVMFuzzerTestOneInput. Every build gets a replay test that
# feeds the seed corpus and a bounded set of mutated inputs through it; with
# ORVANE_BUILD_FUZZ (clang) a real libFuzzer program <name>_fuzzer is built too.
function(orvane_fuzz_target name)
  cmake_parse_arguments(ARG "" "SOURCE;CORPUS" "DEPS" ${ARGN})
  if(ORVANE_BUILD_TESTS)
    add_executable(${name}_replay ${ARG_SOURCE} ${PROJECT_SOURCE_DIR}/test_support/fuzz/replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE orvane_build_flags ${ARG_DEPS})
    set(corpus "")
    if(ARG_CORPUS)
      set(corpus ${ARG_CORPUS})
    endif()
    # Every seed, then mutations for at most ORVANE_FUZZ_REPLAY_SECONDS (and
    # 20000 of them): a slow target or a loaded machine replays fewer rather
    # than running long. The timeout only catches a hang.
    add_test(NAME ${name}_replay COMMAND ${name}_replay --iterations 20000 --seconds ${ORVANE_FUZZ_REPLAY_SECONDS}
                                         ${corpus})
    set_tests_properties(${name}_replay PROPERTIES TIMEOUT 120 LABELS fuzz)
  endif()
  if(ORVANE_BUILD_FUZZ)
    add_executable(${name}_fuzzer ${ARG_SOURCE})
    target_compile_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
    target_link_options(${name}_fuzzer PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name}_fuzzer PRIVATE orvane_build_flags ${ARG_DEPS})
  endif()
endfunction()

# orvane_plugin_module(<name> SOURCES ... [DEFINES ...] [LINK ...])
# A native plugin as a plugin author builds one: a C shared module that
# exports only its entry symbol and finds its own libraries beside itself.
function(orvane_plugin_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEFINES;LINK" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/plugin/include)
  target_compile_options(${name} PRIVATE -Wall -Wextra -Wpedantic ${ORVANE_STRICT_WARNINGS})
  target_compile_definitions(${name} PRIVATE ${ARG_DEFINES})
  target_link_libraries(${name} PRIVATE ${ARG_LINK})
  set_target_properties(${name} PROPERTIES C_STANDARD 11 C_VISIBILITY_PRESET hidden PREFIX "lib"
    SKIP_BUILD_RPATH ON BUILD_WITH_INSTALL_RPATH ON INSTALL_RPATH "$ORIGIN")
  target_link_options(${name} PRIVATE -Wl,--enable-new-dtags -Wl,-z,defs)
endfunction()
