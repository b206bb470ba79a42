# Warnings are errors on our own targets; third-party headers come in as SYSTEM.
# The fuzzing build (clang, whose warnings differ from g++'s) keeps them as
# warnings: g++ is the compiler the code is held to.
option(FALLOWMERE_WARNINGS_AS_ERRORS "Treat warnings as errors on our targets" ON)
function(fallowmere_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor)
  if(FALLOWMERE_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  # g++ 12 at -O3 reports std::string concatenation as overlapping memcpy
  # (a known false positive of -Wrestrict); it would stop Release builds.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  # Bounds-checked standard containers in Debug builds.
  target_compile_definitions(${target} PRIVATE $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)
endfunction()
