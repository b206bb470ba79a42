# Warnings are errors on our own targets; third-party headers come in as SYSTEM.
function(fallowmere_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Werror)
  # g++ 12 at -O3 reports std::string concatenation as overlapping memcpy
  # (a known false positive of -Wrestrict); it would stop Release builds.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  # Bounds-checked standard containers in Debug builds.
  target_compile_definitions(${target} PRIVATE $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS>)
endfunction()
