# JUCE is compiled once, into one static library that everything links.
# The module targets that JUCE's CMake support creates are interface libraries
# that add their sources to whoever links them; linking them privately here
# compiles them into this library alone, and the configuration they carry is
# re-exported so that every consumer sees exactly the same settings.

pkg_check_modules(VELMORA_SYSTEM_LIBS REQUIRED IMPORTED_TARGET libcurl freetype2 libpng libjpeg zlib)

set(VELMORA_JUCE_MODULES
    juce_core
    juce_events
    juce_data_structures
    juce_graphics
    juce_gui_basics)

add_library(velmora_juce STATIC)

target_link_libraries(velmora_juce
    PRIVATE
        juce::juce_core
        juce::juce_events
        juce::juce_data_structures
        juce::juce_graphics
        juce::juce_gui_basics
    PUBLIC
        juce::juce_recommended_config_flags
        PkgConfig::VELMORA_SYSTEM_LIBS
        Threads::Threads
        ${CMAKE_DL_LIBS})

target_compile_definitions(velmora_juce PUBLIC
    JUCE_STANDALONE_APPLICATION=1
    JUCE_WEB_BROWSER=0
    JUCE_USE_CURL=1
    JUCE_LOAD_CURL_SYMBOLS_LAZILY=0
    JUCE_DISPLAY_SPLASH_SCREEN=0
    JUCE_MODAL_LOOPS_PERMITTED=1
    JUCE_DEBUG_XERRORS=0
    JUCE_STRICT_REFCOUNTEDPOINTER=1
    JUCE_USE_XSHM=1)

foreach(module IN LISTS VELMORA_JUCE_MODULES)
    target_compile_definitions(velmora_juce INTERFACE
        $<TARGET_PROPERTY:juce::${module},INTERFACE_COMPILE_DEFINITIONS>)
    target_include_directories(velmora_juce SYSTEM INTERFACE
        $<TARGET_PROPERTY:juce::${module},INTERFACE_INCLUDE_DIRECTORIES>)
endforeach()

# JUCE's own sources are not ours to keep warning-free.
target_compile_options(velmora_juce PRIVATE -w)
