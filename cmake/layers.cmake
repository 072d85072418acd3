# One static library per layer below the front end. Each is compiled against a tree that
# holds its own folder and the folders below it only, so that an include of a layer above
# (or between splitter and rebuilder) does not build. Every *.cpp of a folder joins its
# layer. scripts/check_layers.py checks the same order on the #include lines.
set(KWX_BELOW_platform "")
set(KWX_BELOW_codecs platform)
set(KWX_BELOW_container platform codecs)
set(KWX_BELOW_splitter platform codecs container)
set(KWX_BELOW_rebuilder platform codecs container)
set(KWX_BELOW_lib platform codecs container splitter rebuilder)
set(KWX_EXTERNAL_platform Threads::Threads)
set(KWX_EXTERNAL_codecs kwx_zlib)
set(KWX_EXTERNAL_container BZip2::BZip2 LibLZMA::LibLZMA)

foreach(layer platform codecs container splitter rebuilder lib)
  set(tree "${CMAKE_BINARY_DIR}/layers/${layer}")
  file(MAKE_DIRECTORY "${tree}")
  foreach(folder ${KWX_BELOW_${layer}} ${layer})
    if(NOT EXISTS "${tree}/${folder}")
      file(CREATE_LINK "${PROJECT_SOURCE_DIR}/src/${folder}" "${tree}/${folder}" SYMBOLIC)
    endif()
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/${layer}/*.cpp")
  add_library(kwx_${layer} STATIC ${sources})
  target_include_directories(kwx_${layer} PUBLIC "${tree}")
  target_compile_options(kwx_${layer} PRIVATE ${KWX_WARNINGS})
  foreach(folder ${KWX_BELOW_${layer}})
    target_link_libraries(kwx_${layer} PUBLIC kwx_${folder})
  endforeach()
  target_link_libraries(kwx_${layer} PUBLIC ${KWX_EXTERNAL_${layer}})
endforeach()
# The library layer implements the public header, which every user of it includes too.
target_include_directories(kwx_lib PUBLIC "${PROJECT_SOURCE_DIR}/include")
target_link_libraries(kwx_lib PUBLIC kwx_zlib BZip2::BZip2 LibLZMA::LibLZMA)
# The version kwx_version() gives: this project's, set in CMakeLists.txt and nowhere else.
target_compile_definitions(kwx_lib PRIVATE KWX_VERSION="${PROJECT_VERSION}")
if(WIN32)
  # The static liblzma: its header otherwise declares the functions as DLL imports.
  target_compile_definitions(kwx_container PUBLIC LZMA_API_STATIC)
endif()
# The image coder spends its time in short loops over the mixers' inputs, which the compiler
# unrolls and vectorises only at -O3: a third faster, and the same integers, so the same
# coded bytes on every build.
if(CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  set_source_files_properties("${PROJECT_SOURCE_DIR}/src/codecs/image_coder.cpp" PROPERTIES
    COMPILE_OPTIONS "$<$<NOT:$<CONFIG:Debug>>:-O3>")
endif()
