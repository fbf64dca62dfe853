# Warnings and sanitizers shared by every target of the project.
add_library(zm_build_flags INTERFACE)
target_compile_options(zm_build_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast -Wcast-align
  -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)
# g++ 12 reports false -Wrestrict errors inside std::string's operator+ when optimising (GCC bug 105651).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(zm_build_flags INTERFACE -Wno-restrict)
endif()
if(ZM_WARNINGS_AS_ERRORS)
  target_compile_options(zm_build_flags INTERFACE -Werror)
endif()

if(ZM_SANITIZE)
  add_compile_options(-fsanitize=${ZM_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${ZM_SANITIZE})
endif()

