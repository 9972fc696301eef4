# `image_root`: the image's file tree as the ARM build installs it, in
# build/arm/image/root, by the same install() rules as the host's `stage`,
# stripped. The built-in archive is made from it (init/CMakeLists.txt,
# tools/mkimage_list.py). A file whose install rule is gone stays in the
# tree until build/arm/image/root is removed.
if(QUENDAY_TARGET STREQUAL "arm")
    set(QUENDAY_IMAGE_ROOT ${CMAKE_BINARY_DIR}/image/root)
    add_custom_target(image_root
        COMMAND sh -c "\"$0\" --install \"$1\" --prefix \"$2\" --strip >\"$2.log\""
                ${CMAKE_COMMAND} ${CMAKE_BINARY_DIR} ${QUENDAY_IMAGE_ROOT}
        COMMENT "Installing the user space into ${QUENDAY_IMAGE_ROOT}"
        VERBATIM)

    # Every target of the user-space directories is built before the tree
    # is installed; known only once all directories are read.
    function(quenday_image_root_targets dir out)
        get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
        get_property(subs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
        foreach(s ${subs})
            quenday_image_root_targets(${s} more)
            list(APPEND targets ${more})
        endforeach()
        set(${out} ${targets} PARENT_SCOPE)
    endfunction()
    function(quenday_image_root_deps)
        get_property(subs DIRECTORY ${PROJECT_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
        foreach(s ${subs})
            if(NOT s MATCHES "^${PROJECT_SOURCE_DIR}/userland/")
                continue()
            endif()
            quenday_image_root_targets(${s} targets)
            foreach(t ${targets})
                get_target_property(type ${t} TYPE)
                if(NOT type STREQUAL "INTERFACE_LIBRARY")
                    add_dependencies(image_root ${t})
                endif()
            endforeach()
        endforeach()
    endfunction()
    cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL quenday_image_root_deps)
endif()
