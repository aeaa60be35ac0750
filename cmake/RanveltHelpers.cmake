# Warnings and sanitizers for every target of the project.

add_library(ranvelt_build_flags INTERFACE)
target_compile_options(ranvelt_build_flags INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wcast-align -Wformat=2
  "$<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor;-Woverloaded-virtual>")
if(RANVELT_WERROR)
  target_compile_options(ranvelt_build_flags INTERFACE -Werror)
endif()

if(RANVELT_SANITIZE STREQUAL "address")
  target_compile_options(ranvelt_build_flags INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(ranvelt_build_flags INTERFACE -fsanitize=address,undefined)
elseif(RANVELT_SANITIZE STREQUAL "thread")
  target_compile_options(ranvelt_build_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(ranvelt_build_flags INTERFACE -fsanitize=thread)
elseif(NOT RANVELT_SANITIZE STREQUAL "")
  message(FATAL_ERROR "RANVELT_SANITIZE must be empty, address or thread")
endif()

# ranvelt_library(NAME SOURCES... [PUBLIC deps...] [PRIVATE deps...])
function(ranvelt_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC;PRIVATE" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ranvelt_build_flags ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
endfunction()

# ranvelt_test(NAME SOURCES... [LINK deps...] [GUI] [LABEL label])
# GUI tests need a display (.ci/run starts them under Xvfb) and run one at a
# time. LABEL gives the tests one ctest label; `threads` marks the tests that
# .ci/run also runs under ThreadSanitizer.
function(ranvelt_test name)
  if(NOT RANVELT_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "GUI" "LABEL" "SOURCES;LINK;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ranvelt_build_flags ${ARG_LINK} GTest::gmock)
  set(properties TIMEOUT 300)
  if(ARG_GUI)
    # The display's keyboard focus goes to the window shown last.
    list(APPEND properties RESOURCE_LOCK display)
  endif()
  # LABELS is accepted for one label too (the discovered tests' properties
  # cannot carry a list).
  if(ARG_LABELS)
    list(GET ARG_LABELS 0 ARG_LABEL)
  endif()
  if(ARG_LABEL)
    list(APPEND properties LABELS ${ARG_LABEL})
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${properties})
endfunction()
