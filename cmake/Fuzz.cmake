# libFuzzer targets.
#
# With -DJUV_FUZZ=ON (clang only; scripts/fuzz configures build-fuzz/ with clang 14) every
# target of the build is compiled with coverage instrumentation and AddressSanitizer and
# UndefinedBehaviorSanitizer, so the libraries a fuzz target links are searched as well, and
# each juv_add_fuzz_target() becomes a libFuzzer program in <build>/fuzz/.
#
# Without it (the normal build) each target is still built, with fuzz/replay_main.cpp as its
# main, and ctest runs it over its committed seed corpus: the targets keep compiling, and the
# inputs that once crashed stay as regression cases.
#
# juv_add_fuzz_target(<name> <source> [SOURCES <more sources>...] LIBRARIES <lib>...)
#   <source> defines LLVMFuzzerTestOneInput; its seeds live in fuzz/corpus/<name>/ and an
#   optional libFuzzer dictionary in fuzz/dict/<name>.dict.
option(JUV_FUZZ "Build the libFuzzer targets (needs clang; see scripts/fuzz)" OFF)

set(JUV_FUZZ_LIST ${CMAKE_BINARY_DIR}/fuzz/targets.txt)
file(REMOVE ${JUV_FUZZ_LIST})
add_custom_target(juv_fuzz_targets)

if(JUV_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "JUV_FUZZ needs clang (CXX=clang++-14); scripts/fuzz sets it up")
  endif()
  # Everything is instrumented; only the fuzz programs link libFuzzer itself. A sanitizer
  # finding ends the run, so libFuzzer keeps the input that caused it.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # Programs run during the build (tools/gen_assets) are instrumented too; their one-shot
  # allocations are not leaks worth failing the build for.
  set(JUV_TOOL_LAUNCHER ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0)
else()
  set(JUV_TOOL_LAUNCHER)
endif()

function(juv_add_fuzz_target name source)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "SOURCES;LIBRARIES")
  set(target fuzz_${name})
  set(corpus ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  if(JUV_FUZZ)
    add_executable(${target} ${source} ${arg_SOURCES})
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  else()
    add_executable(${target} ${source} ${arg_SOURCES} ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
    add_test(NAME fuzz_${name}_seeds COMMAND ${target} ${corpus})
  endif()
  target_compile_options(${target} PRIVATE ${JUV_WARNINGS})
  target_link_libraries(${target} PRIVATE ${arg_LIBRARIES})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(juv_fuzz_targets ${target})
  # scripts/fuzz reads one line per target: name, program, seed corpus.
  file(APPEND ${JUV_FUZZ_LIST} "${name}\t${CMAKE_BINARY_DIR}/fuzz/${target}\t${corpus}\n")
endfunction()
