# Native modules over the message bus and the configuration store: qobi.so
# and vek.so, built next to fs.so and math.so in modules/.

# The static libraries go into shared objects, so they are compiled
# position-independent. Their directories are added after this one, hence
# the property is set once the whole tree has been read.
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL
    set_target_properties libqobi qobi_msg libvek vadudevud
    PROPERTIES POSITION_INDEPENDENT_CODE ON)

foreach(mod qobi vek)
    add_library(quorm_mod_${mod} MODULE modules/${mod}.cpp)
    target_link_libraries(quorm_mod_${mod} PRIVATE quenday_user_flags)
    target_include_directories(quorm_mod_${mod} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    # Each module keeps its own copy of the libraries to itself.
    target_link_options(quorm_mod_${mod} PRIVATE -Wl,--exclude-libs,ALL)
    set_target_properties(quorm_mod_${mod} PROPERTIES PREFIX "" OUTPUT_NAME ${mod}
        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/modules)
    add_dependencies(quorm_cli quorm_mod_${mod})
endforeach()
target_link_libraries(quorm_mod_qobi PRIVATE libqobi)
target_link_libraries(quorm_mod_vek PRIVATE libvek)
target_compile_definitions(quorm_mod_vek PRIVATE _FILE_OFFSET_BITS=64)
install(TARGETS quorm_mod_qobi quorm_mod_vek LIBRARY DESTINATION usr/lib/quorm)

if(QUENDAY_TARGET STREQUAL "host")
    kavro_test(quorm_bus_modules_test SOURCES tests/modules/bus_modules_test.cpp)
    add_dependencies(quorm_bus_modules_test quorm_cli quorm_mod_qobi quorm_mod_vek qobid)
    target_compile_definitions(quorm_bus_modules_test PRIVATE
        QUORM_BIN="$<TARGET_FILE:quorm_cli>"
        QUORM_MODDIR="${CMAKE_CURRENT_BINARY_DIR}/modules"
        QOBID_PATH="$<TARGET_FILE:qobid>")
endif()
