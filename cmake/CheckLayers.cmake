cmake_minimum_required(VERSION 3.25)
# Fails when a source file includes a header of a layer above its own (or of
# a side it must not see).  Run as: cmake -DSOURCE_DIR=<repo> -P CheckLayers.cmake
#
# Each folder of src/ lists the folders whose headers it must not include;
# a quoted include is checked by the folder names in its path.  The adaptor
# may include player/PlayerCore.h from its Linux binding only.
set(forbidden_common "platform|StreamAnalzyer|ESParse|picture|playerlib|player|adaptor")
set(forbidden_platform "StreamAnalzyer|ESParse|picture|playerlib|player|adaptor")
set(forbidden_StreamAnalzyer "picture|playerlib|player|adaptor")
set(forbidden_ESParse "picture|playerlib|player|adaptor")
set(forbidden_picture "StreamAnalzyer|ESParse|playerlib|player|adaptor")
set(forbidden_playerlib "platform|StreamAnalzyer|ESParse|picture|player|adaptor")
set(forbidden_player "picture|adaptor")
set(forbidden_adaptor "player")
set(allowed "adaptor/PlayerCoreBinding.cpp:player/PlayerCore.h")

set(failures "")
foreach(layer common platform StreamAnalzyer ESParse picture playerlib player adaptor)
  file(GLOB_RECURSE files ${SOURCE_DIR}/src/${layer}/*.h ${SOURCE_DIR}/src/${layer}/*.cpp)
  foreach(file ${files})
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    file(RELATIVE_PATH name ${SOURCE_DIR}/src ${file})
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
      if("${name}:${header}" IN_LIST allowed)
        continue()
      endif()
      if(header MATCHES "(^|/)(${forbidden_${layer}})/")
        list(APPEND failures "src/${name} includes \"${header}\"")
      endif()
    endforeach()
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "Includes across layers:\n  ${text}")
endif()
message(STATUS "Every layer includes only what lies below it")
