# What `cmake --install` puts under the prefix: the public headers, the
# parser library and the adaptor (shared, and on Linux static too), the
# command-line tools, a CMake package (find_package(Korzan) gives
# Korzan::StreamParser and Korzan::PlayAdaptor, and Korzan::StreamParserStatic
# and Korzan::PlayAdaptorStatic) and pkg-config files.  `cpack` makes a
# Debian package (Linux) or a zip (Windows) of the same.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)
find_package(Threads REQUIRED)

set(KORZAN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Korzan)
set(KORZAN_EXPORTED StreamParser)
set(KORZAN_INCLUDE_INTERFACE "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>"
                             "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")

# The shared libraries: their headers are the public ones, wherever they are.
set_target_properties(StreamParser PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${KORZAN_INCLUDE_INTERFACE}")
if(TARGET PlayAdaptor)
  set_target_properties(PlayAdaptor PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${KORZAN_INCLUDE_INTERFACE}")
  list(APPEND KORZAN_EXPORTED PlayAdaptor)
endif()
if(WIN32)
  # A host links the import library and calls through __declspec(dllimport).
  set_target_properties(StreamParser PROPERTIES INTERFACE_COMPILE_DEFINITIONS SP_USING_DLL)
endif()

# The static libraries (Linux): one archive each that holds everything the
# library is made of (the platform layer, and for the adaptor the parser,
# picture code and player core), so that a program needs no internal
# library beside it.
list(TRANSFORM CMAKE_DL_LIBS PREPEND "-l" OUTPUT_VARIABLE KORZAN_DL_FLAGS)
# A C program that links an archive needs the C++ run-time too.
string(JOIN " " KORZAN_STATIC_PRIVATE_LIBS "-lstdc++ -lm -lpthread" ${KORZAN_DL_FLAGS})
set(KORZAN_ADAPTOR_REQUIRES_PRIVATE "")
if(NOT WIN32)
  add_library(StreamParserArchive STATIC $<TARGET_OBJECTS:sp_objects> $<TARGET_OBJECTS:Platform>)
  set_target_properties(StreamParserArchive PROPERTIES OUTPUT_NAME StreamParser EXPORT_NAME StreamParserStatic
    ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/archives INTERFACE_INCLUDE_DIRECTORIES "${KORZAN_INCLUDE_INTERFACE}")
  target_link_libraries(StreamParserArchive INTERFACE stdc++ m Threads::Threads ${CMAKE_DL_LIBS})
  list(APPEND KORZAN_EXPORTED StreamParserArchive)
  if(TARGET PlayAdaptor)
    set(adaptor_archive_objects $<TARGET_OBJECTS:adaptor_objects> $<TARGET_OBJECTS:Demux>
      $<TARGET_OBJECTS:Picture> $<TARGET_OBJECTS:sp_objects> $<TARGET_OBJECTS:Platform>)
    set(adaptor_archive_libs stdc++ m Threads::Threads ${CMAKE_DL_LIBS})
    if(TARGET PlayerCore)
      list(APPEND adaptor_archive_objects $<TARGET_OBJECTS:PlayerCore>)
      list(APPEND adaptor_archive_libs avcodec swscale avutil)
      set(KORZAN_ADAPTOR_REQUIRES_PRIVATE "libavcodec libswscale libavutil")
    endif()
    add_library(PlayAdaptorArchive STATIC ${adaptor_archive_objects})
    set_target_properties(PlayAdaptorArchive PROPERTIES OUTPUT_NAME PlayAdaptor EXPORT_NAME PlayAdaptorStatic
      ARCHIVE_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/archives
      INTERFACE_INCLUDE_DIRECTORIES "${KORZAN_INCLUDE_INTERFACE}")
    target_link_libraries(PlayAdaptorArchive INTERFACE ${adaptor_archive_libs})
    list(APPEND KORZAN_EXPORTED PlayAdaptorArchive)
  endif()
endif()

install(TARGETS ${KORZAN_EXPORTED} EXPORT KorzanTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/StreamParser.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(TARGET PlayAdaptor)
  install(FILES ${PROJECT_SOURCE_DIR}/include/PlayAdaptor.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  if(WIN32)
    install(FILES ${PROJECT_SOURCE_DIR}/windows/PlayAdaptor.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
endif()
foreach(tool streamprobe streamremux paplay)
  if(TARGET ${tool})
    install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

install(EXPORT KorzanTargets NAMESPACE Korzan:: DESTINATION ${KORZAN_CMAKE_DIR})
file(WRITE ${CMAKE_BINARY_DIR}/KorzanConfig.cmake.in [=[
@PACKAGE_INIT@
include(CMakeFindDependencyMacro)
find_dependency(Threads)
include("${CMAKE_CURRENT_LIST_DIR}/KorzanTargets.cmake")
check_required_components(Korzan)
]=])
configure_package_config_file(${CMAKE_BINARY_DIR}/KorzanConfig.cmake.in ${CMAKE_BINARY_DIR}/KorzanConfig.cmake
  INSTALL_DESTINATION ${KORZAN_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/KorzanConfigVersion.cmake COMPATIBILITY SameMinorVersion)
install(FILES ${CMAKE_BINARY_DIR}/KorzanConfig.cmake ${CMAKE_BINARY_DIR}/KorzanConfigVersion.cmake
  DESTINATION ${KORZAN_CMAKE_DIR})

# pkg-config files that find the prefix from where they lie, so that the
# tree may be installed anywhere (cmake --install --prefix).
file(RELATIVE_PATH KORZAN_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" KORZAN_PC_TO_PREFIX "${KORZAN_PC_TO_PREFIX}")
foreach(pc korzan-streamparser korzan-playadaptor)
  if(pc STREQUAL "korzan-playadaptor" AND NOT TARGET PlayAdaptor)
    continue()
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/cmake/${pc}.pc.in ${CMAKE_BINARY_DIR}/${pc}.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/${pc}.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()

# Packages: cpack --config CPackConfig.cmake in the build folder.
set(CPACK_PACKAGE_NAME korzan)
set(CPACK_PACKAGE_VENDOR "Korzan")
set(CPACK_PACKAGE_CONTACT "Korzan developers <dev@korzan.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Stream parser library, playback adaptor and tools for CCTV and DVR recordings")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME korzan-${PROJECT_VERSION}-win32)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  find_program(KORZAN_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(KORZAN_DPKG_SHLIBDEPS)
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  else()
    set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libstdc++6, libavformat59, libavcodec59, libswscale6, libavutil57")
  endif()
endif()
include(CPack)

# The installed tree as a program uses it: a tiny C program built against
# it with CMake and with pkg-config, and run (Linux; not in the sanitizer
# builds, whose libraries a plain program cannot link).
if(NOT CMAKE_CROSSCOMPILING AND SP_BUILD_TESTS AND TARGET PlayAdaptor AND SP_SANITIZE STREQUAL "")
  add_test(NAME InstallConsumer
    COMMAND bash ${PROJECT_SOURCE_DIR}/tests/install/check-install.sh ${CMAKE_BINARY_DIR}
            ${PROJECT_SOURCE_DIR}/tests/data/sample.kzav)
  set_tests_properties(InstallConsumer PROPERTIES TIMEOUT 120)
endif()
