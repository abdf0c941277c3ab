# Helpers shared by every module folder.

set(RARIVA_STUB_SOURCE ${CMAKE_CURRENT_LIST_DIR}/stub.cpp)

# A subsystem library: a static archive that module folders fill with target_sources.
function(rariva_subsystem name)
  add_library(${name} STATIC ${RARIVA_STUB_SOURCE})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_definitions(${name} PUBLIC RARIVA_DRIVER_FILE="${RARIVA_DRIVER_FILE}")
endfunction()

function(rariva_add_all_subdirs)
  set(found)
  foreach(root ${ARGN})
    if(EXISTS ${PROJECT_SOURCE_DIR}/${root})
      file(GLOB_RECURSE lists RELATIVE ${PROJECT_SOURCE_DIR}
           CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${root}/CMakeLists.txt)
      list(APPEND found ${lists})
    endif()
  endforeach()
  list(SORT found)
  foreach(f ${found})
    get_filename_component(dir ${f} DIRECTORY)
    add_subdirectory(${dir})
  endforeach()
endfunction()

# A GoogleTest executable, discovered by ctest. LABELS marks groups that other
# configurations run (concurrency: the ThreadSanitizer pass).
function(rariva_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main pthread)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  set(props)
  if(T_LABELS)
    set(props PROPERTIES LABELS "${T_LABELS}")
  endif()
  # POST_BUILD: CMake 3.25 writes a self-including file for PRE_TEST in single-config builds.
  gtest_discover_tests(${name} DISCOVERY_MODE POST_BUILD
                       WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} ${props})
endfunction()

# A Google Benchmark executable (not run by the tests).
function(rariva_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  if(TARGET benchmark::benchmark)
    add_executable(${name} ${B_SOURCES})
    target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark pthread)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  endif()
endfunction()
