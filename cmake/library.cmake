# libkwx: every layer's objects as one static library (libkwx.a) and, where the system has
# them, one shared library (libkwx.so.1) that exports the C API of include/kwx.h alone.
set(KWX_LIBRARY_OBJECTS "")
foreach(layer platform codecs container splitter rebuilder lib)
  list(APPEND KWX_LIBRARY_OBJECTS $<TARGET_OBJECTS:kwx_${layer}>)
endforeach()
set(KWX_LIBRARY_DEPENDENCIES ZLIB::ZLIB BZip2::BZip2 LibLZMA::LibLZMA Threads::Threads)
if(KWX_STATIC_ZLIB AND KWX_ZLIB_STATIC)
  set(KWX_LIBRARY_DEPENDENCIES BZip2::BZip2 LibLZMA::LibLZMA Threads::Threads)
endif()

add_library(kwx_static STATIC ${KWX_LIBRARY_OBJECTS})
set_target_properties(kwx_static PROPERTIES OUTPUT_NAME kwx EXPORT_NAME kwx_static)
target_include_directories(kwx_static INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                                 $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_link_libraries(kwx_static INTERFACE ${KWX_LIBRARY_DEPENDENCIES})
if(KWX_STATIC_ZLIB AND KWX_ZLIB_STATIC)
  # The static zlib in the build tree's links; an installed package's users take their own.
  target_link_libraries(kwx_static INTERFACE $<BUILD_INTERFACE:kwx_zlib> $<INSTALL_INTERFACE:ZLIB::ZLIB>)
endif()
set(KWX_INSTALLED_LIBRARIES kwx_static)

# A shared library wants position-independent objects, which CMAKE_POSITION_INDEPENDENT_CODE
# gives every layer; Windows builds take the static library alone.
if(KWX_SHARED_LIBRARY)
  add_library(kwx_shared SHARED ${KWX_LIBRARY_OBJECTS})
  set_target_properties(kwx_shared PROPERTIES OUTPUT_NAME kwx EXPORT_NAME kwx VERSION ${PROJECT_VERSION}
                        SOVERSION ${PROJECT_VERSION_MAJOR})
  target_include_directories(kwx_shared INTERFACE $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
                                                   $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_link_libraries(kwx_shared PRIVATE kwx_zlib BZip2::BZip2 LibLZMA::LibLZMA Threads::Threads)
  target_link_options(kwx_shared PRIVATE "LINKER:--version-script=${PROJECT_SOURCE_DIR}/cmake/libkwx.map"
                      "LINKER:--exclude-libs,ALL" "LINKER:--no-undefined")
  set_target_properties(kwx_shared PROPERTIES LINK_DEPENDS "${PROJECT_SOURCE_DIR}/cmake/libkwx.map")
  list(APPEND KWX_INSTALLED_LIBRARIES kwx_shared)
endif()

install(TARGETS ${KWX_INSTALLED_LIBRARIES} EXPORT kwxTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/kwx.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT kwxTargets NAMESPACE kwx:: DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kwx)
include(CMakePackageConfigHelpers)
configure_file(${PROJECT_SOURCE_DIR}/cmake/kwxConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/kwxConfig.cmake @ONLY)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kwxConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kwxConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/kwxConfigVersion.cmake
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/kwx)
# The .pc file finds the prefix from where it lies, so that any --prefix works.
file(RELATIVE_PATH KWX_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(${PROJECT_SOURCE_DIR}/cmake/kwx.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kwx.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kwx.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
