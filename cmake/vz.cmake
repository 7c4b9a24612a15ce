# vz_test(NAME SOURCES... LIBS libs... DEPENDS targets...)
# A GoogleTest binary registered with CTest. Tests run with the source folder of
# the layer as working directory so that small fixtures can sit beside them.
# DEPENDS names programs or generated files (the catalogs) the test runs or reads.
function(vz_test name)
  if(NOT VZ_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;DEPENDS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES
    ENVIRONMENT "VZ_TREE=${VZ_INSTALL_TREE};VZ_BIN=${CMAKE_BINARY_DIR}")
endfunction()

# vz_library(NAME SOURCES... LIBS libs...)
# A layer's static library; headers are included from the project root
# ("utils/src/libs/dates/dates.h").
function(vz_library name)
  cmake_parse_arguments(L "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR})
  if(L_LIBS)
    target_link_libraries(${name} PUBLIC ${L_LIBS})
  endif()
endfunction()
