# The kernel library's containers and object model: netlink attributes, the
# ID allocators and trees, kobjects and uevents.
kavro_library(klib
    klib_common.cpp
    nlattr.cpp
    rbtree.cpp)

kavro_test(nlattr_test SOURCES nlattr_test.cpp nlattr_fuzz.cpp LIBS klib)
kavro_test(rbtree_test SOURCES rbtree_test.cpp LIBS klib)
