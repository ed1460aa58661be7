# Fails when a file of a layer includes a header of a layer it may not see.
#   cmake -DSOURCE_DIR=<dir holding src/> -DLAYER_TABLE=<table.cmake> -P check_layer_includes.cmake
# The table (written by talvo_layer) sets TALVO_ALLOWED_<layer> for every
# layer; a quoted include "x/..." whose first component is a layer or the C
# interface folder "talvo" must be in that list. Folders under src/ that the
# table does not know are refused too, so a new folder must be declared.

cmake_minimum_required(VERSION 3.25)
include(${LAYER_TABLE})
set(faults "")
file(GLOB folders LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR}/src ${SOURCE_DIR}/src/*)
foreach(folder IN LISTS folders)
  if(IS_DIRECTORY ${SOURCE_DIR}/src/${folder} AND NOT folder IN_LIST TALVO_CHECKED_LAYERS)
    string(APPEND faults "src/${folder} is not a declared layer (add a talvo_layer line)\n")
  endif()
endforeach()
foreach(layer IN LISTS TALVO_CHECKED_LAYERS)
  file(GLOB_RECURSE files ${SOURCE_DIR}/src/${layer}/*.hpp ${SOURCE_DIR}/src/${layer}/*.cpp
       ${SOURCE_DIR}/src/${layer}/*.h)
  foreach(file IN LISTS files)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"/]+/")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"/]+)/.*$" "\\1" target "${line}")
      if(NOT target IN_LIST TALVO_ALLOWED_${layer})
        file(RELATIVE_PATH shown ${SOURCE_DIR} ${file})
        string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" header "${line}")
        string(APPEND faults "${shown}: layer ${layer} may not include ${header}\n")
      endif()
    endforeach()
  endforeach()
endforeach()
if(faults)
  message(NOTICE "${faults}")
  message(FATAL_ERROR "a layer includes headers of a layer above it (see above)")
endif()
