# `stage`: the image's file tree as the host build installs it, in
# build/host/stage; the daemons run on (a copy of) it with -R <tree>.
if(QUENDAY_TARGET STREQUAL "host")
    add_custom_target(stage
        COMMAND ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR} --prefix ${CMAKE_BINARY_DIR}/stage
        COMMENT "Staging the file tree in ${CMAKE_BINARY_DIR}/stage"
        VERBATIM)
endif()
