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

# The layers, lowest first, and the folders of each. A library may link the
# libraries of its own layer and of lower ones, never of a higher one: the
# general helpers under utils/ know nothing of the system's files, the options
# know nothing of the stores, the B-tree nothing of the keyed files above it, and
# only the programs see everything. The top-level CMakeLists adds the folders in
# this order, and vz_check_layers() refuses a configuration that breaks it.
set(VZ_LAYERS utils opts btree keyed libs programs)
set(VZ_LAYER_utils
  utils/src/libs/text utils/src/libs/io utils/src/libs/dates utils/src/libs/msg utils/src/libs/tz)
set(VZ_LAYER_opts src/libs/opts)
set(VZ_LAYER_btree src/libs/keyed/btree)
set(VZ_LAYER_keyed src/libs/keyed)
set(VZ_LAYER_libs src/libs/db src/libs/schedlang src/libs/security)
# The demo and the fault campaigns test the programs, so they come after them.
set(VZ_LAYER_programs src/vezerira msg tools man bench fuzz examples/demo faults packaging)

# vz_layer_of(FOLDER OUT_VAR)
# The layer of a folder relative to the project root: the layer of the longest
# table folder it lies in, so src/libs/keyed/btree is not taken for src/libs/keyed.
# Sets OUT_VAR to the layer's position in VZ_LAYERS, or to -1 for a folder outside
# the table.
function(vz_layer_of folder out)
  set(best -1)
  set(best_len 0)
  set(position 0)
  foreach(layer IN LISTS VZ_LAYERS)
    foreach(f IN LISTS VZ_LAYER_${layer})
      string(LENGTH "${f}" len)
      if((folder STREQUAL f OR folder MATCHES "^${f}/") AND len GREATER best_len)
        set(best ${position})
        set(best_len ${len})
      endif()
    endforeach()
    math(EXPR position "${position} + 1")
  endforeach()
  set(${out} ${best} PARENT_SCOPE)
endfunction()

# vz_library(NAME SOURCES... LIBS libs...)
# A layer's static library; headers are included from the project root
# ("utils/src/libs/dates/dates.h"). The library takes the layer of the folder
# that declares it.
function(vz_library name)
  cmake_parse_arguments(L "" "" "SOURCES;LIBS" ${ARGN})
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  vz_layer_of("${folder}" layer)
  if(layer EQUAL -1)
    message(FATAL_ERROR "vz_library(${name}) is declared in ${folder}, which belongs to no layer: "
      "add the folder to the layers' table in cmake/vz.cmake")
  endif()
  add_library(${name} STATIC ${L_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_BINARY_DIR})
  if(L_LIBS)
    target_link_libraries(${name} PUBLIC ${L_LIBS})
  endif()
  set_target_properties(${name} PROPERTIES VZ_LAYER ${layer} VZ_FOLDER ${folder})
  set_property(GLOBAL APPEND PROPERTY VZ_LIBRARIES ${name})
endfunction()

# vz_check_layers()
# Called once every folder is added, so that links made after a library's
# declaration (target_link_libraries from anywhere) are seen too. Lists every
# library that links a library of a higher layer, then stops the configuration.
function(vz_check_layers)
  get_property(libraries GLOBAL PROPERTY VZ_LIBRARIES)
  set(refusals "")
  foreach(lib IN LISTS libraries)
    get_target_property(lib_layer ${lib} VZ_LAYER)
    get_target_property(lib_folder ${lib} VZ_FOLDER)
    get_target_property(links ${lib} LINK_LIBRARIES)
    get_target_property(interface_links ${lib} INTERFACE_LINK_LIBRARIES)
    foreach(dep IN LISTS links interface_links)
      # A static library's private links reach its interface as $<LINK_ONLY:dep>.
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
      if(NOT TARGET "${dep}")
        continue()
      endif()
      get_target_property(dep_layer ${dep} VZ_LAYER)
      if(NOT dep_layer OR dep_layer LESS_EQUAL lib_layer)
        continue()
      endif()
      list(GET VZ_LAYERS ${lib_layer} lib_name)
      list(GET VZ_LAYERS ${dep_layer} dep_name)
      get_target_property(dep_folder ${dep} VZ_FOLDER)
      set(line "${lib} (${lib_folder}, layer ${lib_name}) links ${dep} (${dep_folder}, layer ${dep_name})")
      if(NOT line IN_LIST refusals)
        list(APPEND refusals "${line}")
      endif()
    endforeach()
  endforeach()
  if(refusals)
    list(JOIN refusals "\n  " text)
    list(JOIN VZ_LAYERS ", " order)
    message(FATAL_ERROR "A library links a library of a higher layer (layers lowest first: "
      "${order}; the table is in cmake/vz.cmake):\n  ${text}")
  endif()
endfunction()
